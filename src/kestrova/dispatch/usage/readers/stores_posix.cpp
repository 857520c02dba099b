// Linux has neither store: the keychain holds no item and the credential
// manager no entry, so the readers fall back to the CLIs' own files.
#include "kestrova/dispatch/usage/readers/stores.hpp"

namespace kestrova::dispatch::usage::readers {

namespace {

class NoKeychain : public Keychain {
 public:
  std::optional<std::string> find_generic_password(std::string_view) override {
    return std::nullopt;
  }
};

class NoCredentialStore : public CredentialStore {
 public:
  std::optional<Record> read_generic(std::u16string_view) override { return std::nullopt; }
  void free(void*) override {}
};

}  // namespace

Keychain& system_keychain() {
  static NoKeychain keychain;
  return keychain;
}

CredentialStore& system_credential_store() {
  static NoCredentialStore store;
  return store;
}

}  // namespace kestrova::dispatch::usage::readers
