/*
 * Builds a JSON value in memory and prints it as indented text. Callers fill it through operator[]
 * and push_back, which turn a null value into an object or array on first use; dump then walks the
 * tree by recursive write calls that append to one string. Members come out in insertion order.
 */
#include "json.h"

#include <cstdio>

namespace biosflash {

namespace {

void write_string(std::string &out, const std::string &s) {
    out += '"';
    // Unsigned, so that UTF-8 bytes from 0x80 up cannot turn negative and be taken for control
    // characters; they pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void indent(std::string &out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

} // namespace

Json &Json::operator[](const std::string &key) {
    if (std::holds_alternative<std::monostate>(value_))
        value_ = Object{};
    // A value that already holds another kind, such as a number, makes std::get throw
    // std::bad_variant_access.
    auto &members = std::get<Object>(value_);
    for (auto &[name, member] : members)
        if (name == key)
            return member;
    // A missing key is added as null, so even a lookup can change the document.
    members.emplace_back(key, Json());
    return members.back().second;
}

void Json::push_back(Json item) {
    if (std::holds_alternative<std::monostate>(value_))
        value_ = Array{};
    std::get<Array>(value_).push_back(std::move(item));
}

std::string Json::dump() const {
    std::string out;
    write(out, 0);
    out += '\n';
    return out;
}

// `depth` is this value's nesting level: at depth 1 its items are indented four spaces and its
// closing bracket two.
void Json::write(std::string &out, int depth) const {
    if (std::holds_alternative<std::monostate>(value_)) {
        out += "null";
    } else if (const bool *b = std::get_if<bool>(&value_)) {
        out += *b ? "true" : "false";
    } else if (const int64_t *n = std::get_if<int64_t>(&value_)) {
        out += std::to_string(*n);
    } else if (const std::string *s = std::get_if<std::string>(&value_)) {
        write_string(out, *s);
    } else if (const Array *a = std::get_if<Array>(&value_)) {
        if (a->empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (size_t i = 0; i < a->size(); ++i) {
            indent(out, depth + 1);
            (*a)[i].write(out, depth + 1);
            out += i + 1 < a->size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out += ']';
    } else {
        const Object &o = std::get<Object>(value_);
        if (o.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        for (size_t i = 0; i < o.size(); ++i) {
            indent(out, depth + 1);
            write_string(out, o[i].first);
            out += ": ";
            o[i].second.write(out, depth + 1);
            out += i + 1 < o.size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out += '}';
    }
}

// `digits` is a minimum: hex(0x1f, 4) gives 0x001f, while hex(0x12345, 4) gives 0x12345 in full.
std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

} // namespace biosflash
