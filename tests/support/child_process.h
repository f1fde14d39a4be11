// Runs a piece of a test in a child process, so that what ends a process
// (a signal guard, a crash, a broken output) ends only the child, and the
// test reads how it ended and what it wrote.
#pragma once

#include <functional>
#include <string>

// Exit status of a child whose script ran to its end.
constexpr int kChildScriptFinished = 99;

struct ChildOutcome {
    int status;      // as waitpid gives it
    std::string out; // everything the child wrote to its standard output
};

// Runs `script` in a child whose standard output is a pipe this process
// reads until the child ends; a script that returns ends the child with
// kChildScriptFinished.
ChildOutcome run_child(const std::function<void()> &script);

// Whether the child exited by itself with `code`.
bool exited_with(const ChildOutcome &child, int code);

// Runs `part` of a test, expectations included, in a child process, so that
// what it installs (the signal guard, unbuffered output) stays there and a
// crash ends only the child. The test fails, with the child's output, when
// an expectation failed in the child or the child did not run to its end.
void expect_in_child(const std::function<void()> &part);
