// A small JSON value for the tool's --json output: objects keep the order in
// which their keys were first set, so the output reads like the human one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace biosflash {

class Json {
public:
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>;

    Json() = default; // null
    Json(bool b) : value_(b) {}
    Json(int v) : value_(static_cast<int64_t>(v)) {}
    Json(int64_t v) : value_(v) {}
    Json(uint32_t v) : value_(static_cast<int64_t>(v)) {}
    Json(uint64_t v) : value_(static_cast<int64_t>(v)) {}
    Json(const char *s) : value_(std::string(s)) {}
    Json(std::string s) : value_(std::move(s)) {}
    Json(Array a) : value_(std::move(a)) {}

    static Json object() {
        Json j;
        j.value_ = Object{};
        return j;
    }

    // The member `key` of an object (a null value is made an object first);
    // added at the end when it is new.
    Json &operator[](const std::string &key);
    // Appends to an array (a null value is made an array first).
    void push_back(Json item);

    // The value as JSON text, indented by two blanks per level.
    std::string dump() const;

private:
    void write(std::string &out, int depth) const;

    std::variant<std::monostate, bool, int64_t, std::string, Array, Object> value_;
};

// "0x" and `digits` lower-case hex digits of `value`.
std::string hex(uint32_t value, int digits = 8);

} // namespace biosflash
