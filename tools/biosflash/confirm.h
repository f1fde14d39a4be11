// The question asked before a change that cannot be undone from the card
// itself: every change of the golden flash (the card's way back) and the
// erase of a whole flash. --yes answers it for scripts; where there is no
// terminal to ask and no --yes, the command is refused before it reaches the
// card. Writes, reads and checks of the primary flash never ask.
#pragma once

#include <optional>
#include <string>

#include "commands.h"

namespace biosflash {

// Asks whether to go on with `change` ("erase the whole golden flash: ...").
// Returns nothing when the command may go on, else its exit status: 2 when
// it cannot ask (no terminal, no --yes), 1 when the answer was not yes,
// Ctrl-C or another interrupting signal included.
std::optional<int> confirm(Context &ctx, const std::string &change);

// Whether a change of `which` asks first: the golden flash always does.
bool asks_for(uint32_t which);

} // namespace biosflash
