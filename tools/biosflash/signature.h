// Signed images in the tool: which signature file goes with an image, the
// loading of an image with its check before the card is touched, the
// downgrade rule, and the signing policy as the library reports it.
#pragma once

#include <memory>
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

// An image the library has loaded for a write, released when it goes.
struct ImageFree {
    void operator()(lib_bios_image_t *image) const { lib_bios_free_image(image); }
};
using LoadedImage = std::unique_ptr<lib_bios_image_t, ImageFree>;

// Has the library read the image file once, validate it and check its
// signature on those bytes under the signing policy, before the card is
// touched: what is written later is this snapshot. Refused (exit status 1,
// the code; for a refused signature the reason and the signer where known)
// as `validating` failed when the image is no valid image, as `what`
// failed when the policy requires a signature and there is none, or when
// the signature does not pass. The signature's findings go into the
// document's "signature". Nothing, with `loaded` set, when the write may go
// on.
std::optional<int> load_image(Context &ctx, const std::string &image,
                              const std::optional<std::string> &signature,
                              const std::string &what, const std::string &validating,
                              LoadedImage &loaded);

// The policy and the number of trust anchors as JSON and a line of text;
// the library's code when they cannot be read.
uint32_t describe_policy(Context &ctx, Json &out, std::string &text);

// The downgrade rule as a write of the loaded `image` into `which` with
// `options` finds it: whether it holds (`applies`), whether the write
// passes it, and both versions as the library names them; `rc` the
// library's code when the flash could not be read.
struct DowngradeCheck {
    uint32_t rc = LIB_BIOS_OK;
    bool passes = true;
    std::string image_version;
    std::string flash_version; // "" when the flash holds no valid image
};
DowngradeCheck check_downgrade(Context &ctx, uint32_t which, const lib_bios_image_t *image,
                               uint32_t options);

// The words of a downgrade refused: both versions, as the refusal names them.
std::string downgrade_words(const DowngradeCheck &check, uint32_t which);

} // namespace biosflash
