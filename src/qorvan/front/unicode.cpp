#include "qorvan/front/unicode.hpp"

#include <dlfcn.h>

#include <mutex>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utypes.h>
#include <unicode/uvernum.h>

namespace qorvan::unicode {
namespace {

#define QZ_STR2(x) #x
#define QZ_STR(x) QZ_STR2(x)
// ICU exports its C functions with the version as suffix (u_charType_72, ...); its headers
// already rename the plain names to those, so stringifying the expanded name gives the symbol.
#define QZ_ICU_NAME(fn) QZ_STR(fn)

/// The few ICU C functions the front end uses, resolved once from libicuuc.
struct Icu {
    using CharType = std::int8_t (*)(UChar32);
    using FromUtf8 = UChar* (*)(UChar*, std::int32_t, std::int32_t*, const char*, std::int32_t,
                                UErrorCode*);
    using ToUtf8 = char* (*)(char*, std::int32_t, std::int32_t*, const UChar*, std::int32_t,
                             UErrorCode*);
    using ToLower = std::int32_t (*)(UChar*, std::int32_t, const UChar*, std::int32_t, const char*,
                                     UErrorCode*);
    CharType char_type = nullptr;  ///< u_charType
    FromUtf8 from_utf8 = nullptr;  ///< u_strFromUTF8
    ToUtf8 to_utf8 = nullptr;      ///< u_strToUTF8
    ToLower to_lower = nullptr;    ///< u_strToLower
};

/// The loaded library, or nullptr when ICU cannot be loaded.
const Icu* icu() {
    static Icu lib;
    static std::once_flag once;
    std::call_once(once, [] {
        void* h = dlopen("libicuuc.so." QZ_STR(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
        if (!h) return;
        lib.char_type = reinterpret_cast<Icu::CharType>(dlsym(h, QZ_ICU_NAME(u_charType)));
        lib.from_utf8 = reinterpret_cast<Icu::FromUtf8>(dlsym(h, QZ_ICU_NAME(u_strFromUTF8)));
        lib.to_utf8 = reinterpret_cast<Icu::ToUtf8>(dlsym(h, QZ_ICU_NAME(u_strToUTF8)));
        lib.to_lower = reinterpret_cast<Icu::ToLower>(dlsym(h, QZ_ICU_NAME(u_strToLower)));
    });
    if (!lib.char_type || !lib.from_utf8 || !lib.to_utf8 || !lib.to_lower) return nullptr;
    return &lib;
}

}  // namespace

bool printable(std::uint32_t cp) {
    if (cp == 0x20) return true;
    const Icu* lib = icu();
    if (!lib) return cp >= 0xA0 && (cp < 0xD800 || cp > 0xDFFF);  // without ICU: a rough rule
    switch (lib->char_type(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    default: return true;
    }
}

std::string to_lower(const std::string& utf8) {
    const Icu* found = icu();
    if (!found) return utf8;  // without ICU only ASCII letters are lower-cased (by the caller)
    const Icu& lib = *found;
    UErrorCode err = U_ZERO_ERROR;
    std::int32_t n = 0;
    lib.from_utf8(nullptr, 0, &n, utf8.data(), static_cast<std::int32_t>(utf8.size()), &err);
    std::vector<UChar> wide(static_cast<std::size_t>(n) + 1);
    err = U_ZERO_ERROR;
    lib.from_utf8(wide.data(), n + 1, &n, utf8.data(), static_cast<std::int32_t>(utf8.size()),
                  &err);
    if (U_FAILURE(err)) return utf8;
    // Lower-casing can grow the text (e.g. U+0130); ask for the size first.
    err = U_ZERO_ERROR;
    std::int32_t m = lib.to_lower(nullptr, 0, wide.data(), n, "", &err);
    std::vector<UChar> lower(static_cast<std::size_t>(m) + 1);
    err = U_ZERO_ERROR;
    m = lib.to_lower(lower.data(), m + 1, wide.data(), n, "", &err);
    if (U_FAILURE(err)) return utf8;
    err = U_ZERO_ERROR;
    std::int32_t k = 0;
    lib.to_utf8(nullptr, 0, &k, lower.data(), m, &err);
    std::string out(static_cast<std::size_t>(k), '\0');
    err = U_ZERO_ERROR;
    lib.to_utf8(out.data(), k + 1, &k, lower.data(), m, &err);
    if (err != U_ZERO_ERROR && err != U_STRING_NOT_TERMINATED_WARNING) return utf8;
    out.resize(static_cast<std::size_t>(k));
    return out;
}

}  // namespace qorvan::unicode
