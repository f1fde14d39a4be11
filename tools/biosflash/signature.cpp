/*
 * Chooses the signature file for an image, has the library load and check both together, and words
 * the outcome for the terminal and the JSON document. The path found by signature_for is meant for
 * load_image, which leaves the loaded image with the caller; check_downgrade then takes that
 * image, and its result feeds downgrade_words. Every library call here that returns a code runs
 * through ctx.trace. Functions returning an optional int give nothing on success and an exit
 * status once a failure has been reported.
 */
#include "signature.h"

#include <sys/stat.h>

#include "args.h"
#include "files.h"

namespace biosflash {

namespace {

Json info_json(const lib_bios_signature_info_t &info) {
    // An empty string from the library becomes a default Json, so a finding it did not make
    // differs from one with text.
    auto text = [](const char *s) { return s[0] != '\0' ? Json(std::string(s)) : Json(); };
    return {{"signer", text(info.signer)},
            {"digest", text(info.digest)},
            {"not_after", text(info.not_after)}};
}

} // namespace

std::optional<std::string> signature_for(Context &ctx, const std::string &image,
                                         const std::string &given) {
    if (!given.empty())
        return given;
    // Without a policy nothing changes: no signature is looked for.
    lib_bios_signature_policy_t policy{};
    // Only a policy that was read and found absent ends the search. If reading it fails, the
    // search goes on.
    if (ctx.trace.run([&] { return lib_bios_signature_policy(&policy); }) == LIB_BIOS_OK &&
        policy.present == 0)
        return std::nullopt;
    // lstat does not follow links, so even a dangling link at this path counts as present and is
    // returned rather than passed over as unsigned. For "a.bin" the path tried is "a.bin.p7s".
    struct stat st {};
    const std::string beside = image + ".p7s";
    if (::lstat(beside.c_str(), &st) == 0)
        return beside;
    return std::nullopt;
}

std::optional<int> refuse_signature_path(Output &out, const std::string &signature) {
    return refuse_if_not_plain(out, signature, "cannot read the signature file " + signature);
}

std::optional<int> load_image(Context &ctx, const std::string &image,
                              const std::optional<std::string> &signature,
                              const std::string &what, const std::string &validating,
                              LoadedImage &loaded) {
    Json &doc = ctx.out.doc();
    if (signature)
        if (const std::optional<int> status = refuse_signature_path(ctx.out, *signature))
            return status;
    lib_bios_image_t *made = nullptr;
    lib_bios_signature_info_t info{};
    const uint32_t rc = ctx.trace.run([&] {
        return lib_bios_load_image(image.c_str(), signature ? signature->c_str() : nullptr,
                                   &made, &info);
    });
    // Ownership is taken before the code is looked at, so every return below leaves a handed-out
    // image to `loaded` to free.
    loaded.reset(made);
    // The library names a refusal of the signing check; one of the image
    // itself has no reason.
    if (rc != LIB_BIOS_OK && info.reason[0] == '\0')
        return ctx.out.fail(validating, rc);
    if (!signature) {
        // Comes before the missing-signature message, which would otherwise blame the image for a
        // policy that could not be read.
        if (rc == LIB_BIOS_E_TRUST)
            return ctx.out.fail(what + ": reading the signing policy", rc);
        doc["signature"] = Json();
        if (rc == LIB_BIOS_OK)
            return std::nullopt;
        return ctx.out.fail(what + ": " + image + " has no signature (no --signature, no " +
                                image + ".p7s) and the signing policy requires one",
                            rc);
    }
    // The entry is stored before the refusal is handled, so the document shows signer and digest
    // for a refused signature too.
    Json entry = info_json(info);
    entry["path"] = *signature;
    entry["valid"] = rc == LIB_BIOS_OK;
    doc["signature"] = entry;
    if (rc != LIB_BIOS_OK) {
        doc["signature"]["reason"] = info.reason;
        return ctx.out.fail(what + " (the signature " + *signature + " is refused: " +
                                info.reason +
                                (info.signer[0] != '\0' ? std::string("; signer ") + info.signer
                                                        : std::string()) +
                                ")",
                            rc);
    }
    ctx.out.line("signature " + *signature + ": good, signed by " + info.signer + " with " +
                 info.digest + ", valid until " + info.not_after);
    return std::nullopt;
}

// On failure returns the library's code and leaves `out` and `text` untouched.
uint32_t describe_policy(Context &ctx, Json &out, std::string &text) {
    lib_bios_signature_policy_t policy{};
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_signature_policy(&policy); });
    if (rc != LIB_BIOS_OK)
        return rc;
    out = {{"policy", policy.present != 0},
           {"require_signature", policy.require_signature != 0},
           {"allow_downgrade", policy.allow_downgrade != 0},
           {"anchors", policy.anchors}};
    const std::string anchors = count_of(policy.anchors, "trust anchor", "trust anchors");
    // The JSON carries all the flags either way; the text drops them when no policy is present.
    if (policy.present == 0)
        text = "no signing policy: unsigned images are written; " + anchors;
    else
        text = std::string(policy.require_signature != 0 ? "signatures required"
                                                         : "signatures not required") +
               ", downgrades " + (policy.allow_downgrade != 0 ? "allowed" : "refused") + ", " +
               anchors;
    return LIB_BIOS_OK;
}

DowngradeCheck check_downgrade(Context &ctx, uint32_t which, const lib_bios_image_t *image,
                               uint32_t options) {
    char image_ver[LIB_BIOS_VERSION_LEN] = {};
    char flash_ver[LIB_BIOS_VERSION_LEN] = {};
    DowngradeCheck check;
    const uint32_t rc = ctx.trace.run([&] {
        return lib_bios_image_check_downgrade(which, image, options, image_ver, flash_ver);
    });
    // A downgrade is a finding, not a failure: it leaves `rc` at LIB_BIOS_OK and clears `passes`.
    // After any other error `passes` keeps its default of true, so callers must look at `rc`
    // first.
    if (rc != LIB_BIOS_OK && rc != LIB_BIOS_E_DOWNGRADE) {
        check.rc = rc;
        return check;
    }
    check.passes = rc == LIB_BIOS_OK;
    check.image_version = image_ver;
    check.flash_version = flash_ver;
    return check;
}

// Fits only a check whose `passes` is false, since the wording says "older" without comparing the
// versions.
std::string downgrade_words(const DowngradeCheck &check, uint32_t which) {
    return "the image is BIOS " + check.image_version + ", older than BIOS " +
           check.flash_version + " on the " + flash_label(which) +
           " (--allow-downgrade writes it)";
}

} // namespace biosflash
