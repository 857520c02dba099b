// Validated records: typed fields read from JSON maps with defaults and bounds,
// every field failure collected into one error that names the fields, and
// export of a record's fields in declaration order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::record {

using json::Json;

// One failing field: its dotted path ("readers.cursor", "windows.0.id") and why.
struct FieldError {
  std::string field;
  std::string reason;
};

// The failure of a record: every failing field, in the order they were read.
// Its text is "<n> validation error(s) for <Record>: <field>: <reason>; ...".
// A cross-field failure carries its own message as the whole text.
class ValidationError : public InvalidArgument {
 public:
  ValidationError(std::string record, std::vector<FieldError> errors);
  // A cross-field failure of `record` whose text is exactly `message`.
  ValidationError(std::string record, const std::string& message);

  const std::string& record() const noexcept { return record_; }
  const std::vector<FieldError>& errors() const noexcept { return errors_; }

 private:
  std::string record_;
  std::vector<FieldError> errors_;
};

// Inclusive integer or real bounds of a field.
struct Bounds {
  std::optional<double> min;
  std::optional<double> max;
};

// Reads the fields of one record from a JSON object. A missing key takes the
// default; a key that names no field is never looked at; a null fails unless
// the field allows none. Failures are collected, and `finish()` throws them all
// together. `prefix` nests the field names ("readers.").
class Reader {
 public:
  Reader(std::string record, const Json& data, std::string prefix = {});

  // The raw value of `key`, or none when absent.
  const Json* raw(std::string_view key) const;
  bool has(std::string_view key) const { return raw(key) != nullptr; }

  // Text fields. `required` fails with "field required" when absent.
  std::string text(std::string_view key, std::optional<std::string> fallback = std::nullopt);
  std::optional<std::string> optional_text(std::string_view key,
                                           std::optional<std::string> fallback = std::nullopt);
  // One of `choices`, exactly as written.
  std::string choice(std::string_view key, const std::vector<std::string>& choices,
                     std::optional<std::string> fallback = std::nullopt);

  // Whole numbers: a JSON integer or a real with no fraction; booleans refused.
  std::int64_t integer(std::string_view key, std::optional<std::int64_t> fallback = std::nullopt,
                       Bounds bounds = {});
  std::optional<std::int64_t> optional_integer(std::string_view key, Bounds bounds = {});

  // Real numbers (integers widen); booleans refused; NaN never passes a bound.
  double real(std::string_view key, std::optional<double> fallback = std::nullopt,
              Bounds bounds = {});

  bool boolean(std::string_view key, std::optional<bool> fallback = std::nullopt);

  // Lists of text, and maps of text to whole numbers.
  std::vector<std::string> text_list(std::string_view key, std::vector<std::string> fallback = {});
  std::optional<std::vector<std::string>> optional_text_list(std::string_view key);
  std::vector<std::pair<std::string, std::int64_t>> integer_map(std::string_view key);

  // A nested object read by `read` with a reader prefixed "<key>."; the
  // fallback when absent. Null fails unless `null_ok`.
  template <class T, class F>
  T nested(std::string_view key, T fallback, F&& read, bool null_ok = false) {
    const Json* v = raw(key);
    if (v == nullptr || (v->is_null() && null_ok)) return fallback;
    if (!v->is_object()) {
      fail(key, "must be an object");
      return fallback;
    }
    Reader sub(record_, *v, path(key) + ".");
    T out = read(sub);
    absorb(sub);
    return out;
  }

  // Records a failure of `key` (for field validators of the record itself).
  void fail(std::string_view key, std::string reason);
  // Takes over the failures of a nested reader.
  void absorb(const Reader& other);
  bool ok() const noexcept { return errors_.empty(); }
  const std::vector<FieldError>& errors() const noexcept { return errors_; }
  // The full dotted name of `key`.
  std::string path(std::string_view key) const;
  const std::string& record_name() const noexcept { return record_; }

  // Throws every collected failure as one ValidationError.
  void finish() const;

 private:
  bool missing(std::string_view key, bool has_fallback, const Json*& out);

  std::string record_;
  const Json& data_;
  std::string prefix_;
  std::vector<FieldError> errors_;
};

// Builds a record's export: fields in the order they are added, optionally
// leaving out those that are none.
class Writer {
 public:
  explicit Writer(bool exclude_none = false) : exclude_none_(exclude_none) {}
  Writer& add(std::string_view key, Json value);
  template <class T>
  Writer& add(std::string_view key, const std::optional<T>& value) {
    return value ? add(key, Json(*value)) : add(key, Json(nullptr));
  }
  Json take() { return std::move(out_); }

 private:
  bool exclude_none_;
  Json out_ = Json::object();
};

// A short description of a JSON value's type for messages ("a string", "null").
std::string type_word(const Json& value);

}  // namespace kestrova::record
