#include "kestrova/base/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <memory>
#include <string>

#include "kestrova/base/dynlib.hpp"
#include "kestrova/base/errors.hpp"

namespace kestrova::unicode {
namespace {

// ICU's exported names carry its major version (u_charType_72); the headers
// rename every call that way, so the name to look up is the macro's expansion.
#define KESTROVA_ICU_NAME(name) KESTROVA_ICU_TEXT(name)
#define KESTROVA_ICU_TEXT(name) #name
#define KESTROVA_ICU_LIBRARY "libicuuc.so." KESTROVA_ICU_NAME(U_ICU_VERSION_MAJOR_NUM)

struct IcuApi {
  decltype(&u_charType) char_type = nullptr;
  decltype(&u_charDigitValue) char_digit_value = nullptr;
  decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&u_strToUTF8WithSub) to_utf8 = nullptr;
  decltype(&u_strToLower) to_lower = nullptr;
  decltype(&u_strToUpper) to_upper = nullptr;
  decltype(&u_strFoldCase) fold_case = nullptr;
  decltype(&ucasemap_open) casemap_open = nullptr;
  decltype(&ucasemap_close) casemap_close = nullptr;
  decltype(&ucasemap_utf8ToTitle) utf8_to_title = nullptr;
  decltype(&unorm2_getNFKCInstance) nfkc_instance = nullptr;
  decltype(&unorm2_normalize) normalize = nullptr;
  std::string unavailable;  // why the library cannot be used; empty when it can
};

IcuApi load_icu() {
  dynlib::Library lib(KESTROVA_ICU_LIBRARY);
  IcuApi api;
  lib.resolve(api.char_type, KESTROVA_ICU_NAME(u_charType));
  lib.resolve(api.char_digit_value, KESTROVA_ICU_NAME(u_charDigitValue));
  lib.resolve(api.from_utf8, KESTROVA_ICU_NAME(u_strFromUTF8WithSub));
  lib.resolve(api.to_utf8, KESTROVA_ICU_NAME(u_strToUTF8WithSub));
  lib.resolve(api.to_lower, KESTROVA_ICU_NAME(u_strToLower));
  lib.resolve(api.to_upper, KESTROVA_ICU_NAME(u_strToUpper));
  lib.resolve(api.fold_case, KESTROVA_ICU_NAME(u_strFoldCase));
  lib.resolve(api.casemap_open, KESTROVA_ICU_NAME(ucasemap_open));
  lib.resolve(api.casemap_close, KESTROVA_ICU_NAME(ucasemap_close));
  lib.resolve(api.utf8_to_title, KESTROVA_ICU_NAME(ucasemap_utf8ToTitle));
  lib.resolve(api.nfkc_instance, KESTROVA_ICU_NAME(unorm2_getNFKCInstance));
  lib.resolve(api.normalize, KESTROVA_ICU_NAME(unorm2_normalize));
  if (!lib.error().empty()) {
    lib.close_if_unusable();
    api.unavailable = "ICU is not available: " + lib.error();
  }
  return api;
}

const IcuApi& icu() {
  static const IcuApi api = load_icu();
  if (!api.unavailable.empty()) throw RuntimeError(api.unavailable);
  return api;
}

[[noreturn]] void icu_failure(UErrorCode code) {
  throw RuntimeError("ICU text conversion failed (error " + std::to_string(code) + ")");
}

// Runs an ICU call that writes into a buffer twice when needed: once to learn
// the length, once into a buffer of that size.
template <class Char, class Call>
std::basic_string<Char> with_buffer(std::size_t guess, Call call) {
  std::basic_string<Char> out(guess, Char{});
  UErrorCode code = U_ZERO_ERROR;
  std::int32_t length = call(out.data(), static_cast<std::int32_t>(out.size()), &code);
  if (code == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), Char{});
    code = U_ZERO_ERROR;
    length = call(out.data(), static_cast<std::int32_t>(out.size()), &code);
  }
  if (U_FAILURE(code)) icu_failure(code);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::u16string to_utf16(const IcuApi& api, std::string_view utf8) {
  return with_buffer<char16_t>(
      utf8.size() + 1, [&](UChar* dest, std::int32_t cap, UErrorCode* code) {
        std::int32_t length = 0;
        api.from_utf8(dest, cap, &length, utf8.data(), static_cast<std::int32_t>(utf8.size()),
                      0xFFFD, nullptr, code);
        return length;
      });
}

std::string from_utf16(const IcuApi& api, const std::u16string& utf16) {
  return with_buffer<char>(
      utf16.size() * 3 + 1, [&](char* dest, std::int32_t cap, UErrorCode* code) {
        std::int32_t length = 0;
        api.to_utf8(dest, cap, &length, utf16.data(), static_cast<std::int32_t>(utf16.size()),
                    0xFFFD, nullptr, code);
        return length;
      });
}

// `map` is one of ICU's string case mappings, bound to its options.
template <class Map>
std::string map_case(std::string_view utf8, Map map) {
  const IcuApi& api = icu();
  std::u16string source = to_utf16(api, utf8);
  std::u16string mapped = with_buffer<char16_t>(
      source.size() + 8, [&](UChar* dest, std::int32_t cap, UErrorCode* code) {
        return map(api, dest, cap, source.data(), static_cast<std::int32_t>(source.size()), code);
      });
  return from_utf16(api, mapped);
}

}  // namespace

std::int8_t general_category(char32_t cp) {
  return icu().char_type(static_cast<UChar32>(cp));
}

std::int32_t digit_value(char32_t cp) {
  return icu().char_digit_value(static_cast<UChar32>(cp));
}

// The root locale is "", not a null pointer, which would mean the process's
// default locale.
std::string to_lower(std::string_view utf8) {
  return map_case(utf8,
                  [](const IcuApi& api, UChar* d, std::int32_t n, const UChar* s, std::int32_t len,
                     UErrorCode* code) { return api.to_lower(d, n, s, len, "", code); });
}

std::string to_upper(std::string_view utf8) {
  return map_case(utf8,
                  [](const IcuApi& api, UChar* d, std::int32_t n, const UChar* s, std::int32_t len,
                     UErrorCode* code) { return api.to_upper(d, n, s, len, "", code); });
}

std::string fold_case(std::string_view utf8) {
  return map_case(utf8, [](const IcuApi& api, UChar* d, std::int32_t n, const UChar* s,
                           std::int32_t len, UErrorCode* code) {
    return api.fold_case(d, n, s, len, U_FOLD_CASE_DEFAULT, code);
  });
}

std::string capitalize(std::string_view utf8) {
  const IcuApi& api = icu();
  // The whole text is one "word" whose first character is title-cased, as
  // written: no moving on to the first cased letter.
  UErrorCode code = U_ZERO_ERROR;
  UCaseMap* map =
      api.casemap_open("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT, &code);
  if (U_FAILURE(code)) icu_failure(code);
  const auto close = [&api](UCaseMap* m) { api.casemap_close(m); };
  std::unique_ptr<UCaseMap, decltype(close)> owned(map, close);
  std::string out =
      with_buffer<char>(utf8.size() + 8, [&](char* dest, std::int32_t cap, UErrorCode* c) {
        return api.utf8_to_title(owned.get(), dest, cap, utf8.data(),
                                 static_cast<std::int32_t>(utf8.size()), c);
      });
  return out;
}

std::string to_nfkc(std::string_view utf8) {
  const IcuApi& api = icu();
  UErrorCode code = U_ZERO_ERROR;
  const UNormalizer2* normalizer = api.nfkc_instance(&code);
  if (U_FAILURE(code)) return std::string(utf8);
  std::u16string source = to_utf16(api, utf8);
  try {
    std::u16string normal = with_buffer<char16_t>(
        source.size() + 8, [&](UChar* dest, std::int32_t cap, UErrorCode* status) {
          return api.normalize(normalizer, source.data(), static_cast<std::int32_t>(source.size()),
                               dest, cap, status);
        });
    return from_utf16(api, normal);
  } catch (const RuntimeError&) {
    return std::string(utf8);  // as a failed normalisation leaves the text
  }
}

}  // namespace kestrova::unicode
