// Decoding what the platform credential stores hand back.
#include "kestrova/dispatch/usage/readers/stores.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::dispatch::usage::readers {

std::optional<json::Json> read_windows_generic_credential(std::string_view target,
                                                          CredentialStore& store) {
  std::u16string wide;  // target names are ASCII ("gemini:antigravity")
  for (char c : target) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  std::optional<CredentialStore::Record> record = store.read_generic(wide);
  if (!record) return std::nullopt;
  struct Release {
    CredentialStore& store;
    void* handle;
    ~Release() { store.free(handle); }
  } release{store, record->handle};
  std::string blob(reinterpret_cast<const char*>(record->blob), record->size);
  std::string decoded = text::decode_utf8_replace(blob);
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  json::Json value = json::parse(decoded);
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace kestrova::dispatch::usage::readers
