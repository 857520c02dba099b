// The platform credential stores two readers can consult: the macOS keychain
// and the Windows Credential Manager, each behind a small interface so that
// the decoding rules are the same everywhere and tests can use fakes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"

namespace kestrova::dispatch::usage::readers {

// The keychain's generic passwords, as `security find-generic-password -s
// <service> -w` reports them.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The password text of `service`, or none when there is no item, the tool is
  // missing, it fails or it takes longer than 5 s.
  virtual std::optional<std::string> find_generic_password(std::string_view service) = 0;
};

// The keychain of this platform; on Linux it holds nothing.
Keychain& system_keychain();

// The two calls of the Windows Credential Manager a reader needs: CredReadW of
// a generic credential (type 1, flags 0) and CredFree of its record.
class CredentialStore {
 public:
  struct Record {
    const unsigned char* blob = nullptr;  // CredentialBlob
    std::size_t size = 0;                 // CredentialBlobSize
    void* handle = nullptr;               // what CredFree takes
  };
  virtual ~CredentialStore() = default;
  // The record of `target`, or none when the call fails for any reason.
  virtual std::optional<Record> read_generic(std::u16string_view target) = 0;
  virtual void free(void* handle) = 0;
};

// The credential store of this platform; on Linux it has no entry.
CredentialStore& system_credential_store();

// The JSON object in the generic credential `target`, or none (no entry, or a
// JSON value that is no object). The blob is UTF-8 with invalid bytes replaced
// and trailing NULs removed; text that is not JSON fails with JsonError. The
// record is freed exactly once after every successful read, also on failure.
std::optional<json::Json> read_windows_generic_credential(std::string_view target,
                                                          CredentialStore& store);

}  // namespace kestrova::dispatch::usage::readers
