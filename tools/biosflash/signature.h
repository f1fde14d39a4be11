// Signed images in the tool: which signature file goes with an image, the
// check made before the card is touched, and the signing policy as the
// library reports it.
#pragma once

#include <optional>
#include <string>

#include "commands.h"
#include "lib_bios.h"

namespace biosflash {

// The signature file of `image`: `given` when set, else, where there is a
// signing policy, IMAGE.p7s when it exists beside the image; none otherwise.
std::optional<std::string> signature_for(Context &ctx, const std::string &image,
                                         const std::string &given);

// Refuses a signature file that is not a plain file, as an image file is
// refused; one that cannot be opened is left to the signature check.
std::optional<int> refuse_signature_path(Output &out, const std::string &signature);

// Checks the image's signature before the card is touched, as the write
// will: refused (exit status 1, the code, the reason and the signer where
// known) when the policy requires a signature and there is none, or when
// the signature does not pass. Its findings go into the document's
// "signature". Nothing when the write may go on.
std::optional<int> refuse_unsigned(Context &ctx, const std::string &image,
                                   const std::optional<std::string> &signature,
                                   const std::string &what);

// The policy and the number of trust anchors as JSON and a line of text;
// the library's code when they cannot be read.
uint32_t describe_policy(Context &ctx, Json &out, std::string &text);

// The words of a downgrade refused: both versions.
std::string downgrade_words(Context &ctx, uint32_t which, const std::string &image);

} // namespace biosflash
