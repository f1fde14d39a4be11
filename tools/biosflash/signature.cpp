#include "signature.h"

#include <sys/stat.h>

#include "args.h"
#include "files.h"

namespace biosflash {

namespace {

Json info_json(const lib_bios_signature_info_t &info) {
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
    if (ctx.trace.run([&] { return lib_bios_signature_policy(&policy); }) == LIB_BIOS_OK &&
        policy.present == 0)
        return std::nullopt;
    struct stat st {};
    const std::string beside = image + ".p7s";
    if (::lstat(beside.c_str(), &st) == 0)
        return beside;
    return std::nullopt;
}

std::optional<int> refuse_signature_path(Output &out, const std::string &signature) {
    return refuse_if_not_plain(out, signature, "cannot read the signature file " + signature);
}

std::optional<int> refuse_unsigned(Context &ctx, const std::string &image,
                                   const std::optional<std::string> &signature,
                                   const std::string &what) {
    Json &doc = ctx.out.doc();
    if (!signature) {
        lib_bios_signature_policy_t policy{};
        const uint32_t rc = ctx.trace.run([&] { return lib_bios_signature_policy(&policy); });
        if (rc != LIB_BIOS_OK)
            return ctx.out.fail(what + ": reading the signing policy", rc);
        doc["signature"] = Json();
        if (policy.require_signature == 0)
            return std::nullopt;
        return ctx.out.fail(what + ": " + image + " has no signature (no --signature, no " +
                                image + ".p7s) and the signing policy requires one",
                            LIB_BIOS_E_UNSIGNED);
    }
    if (const std::optional<int> status = refuse_signature_path(ctx.out, *signature))
        return status;
    lib_bios_signature_info_t info{};
    const uint32_t rc = ctx.trace.run(
        [&] { return lib_bios_check_signature(image.c_str(), signature->c_str(), &info); });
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
    if (policy.present == 0)
        text = "no signing policy: unsigned images are written; " + anchors;
    else
        text = std::string(policy.require_signature != 0 ? "signatures required"
                                                         : "signatures not required") +
               ", downgrades " + (policy.allow_downgrade != 0 ? "allowed" : "refused") + ", " +
               anchors;
    return LIB_BIOS_OK;
}

std::string downgrade_words(Context &ctx, uint32_t which, const std::string &image) {
    char image_ver[LIB_BIOS_VERSION_LEN] = {};
    char flash_ver[LIB_BIOS_VERSION_LEN] = {};
    ctx.trace.run([&] { return lib_bios_get_version_img(image.c_str(), image_ver); });
    ctx.trace.run([&] { return lib_bios_get_version_flash(which, flash_ver); });
    return "the image is BIOS " + std::string(image_ver) + ", older than BIOS " + flash_ver +
           " on the " + flash_label(which) + " (--allow-downgrade writes it)";
}

} // namespace biosflash
