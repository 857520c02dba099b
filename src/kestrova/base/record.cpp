// Typed reading of record fields with every failure collected.
#include "kestrova/base/record.hpp"

#include <cmath>
#include <limits>

#include "kestrova/base/numbers.hpp"

namespace kestrova::record {

namespace {

std::string render(const std::string& record, const std::vector<FieldError>& errors) {
  std::string out = std::to_string(errors.size()) +
                    (errors.size() == 1 ? " validation error for " : " validation errors for ") +
                    record + ": ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += "; ";
    out += errors[i].field + ": " + errors[i].reason;
  }
  return out;
}

std::string number_text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    return std::to_string(static_cast<long long>(v));
  return numbers::float_repr(v);
}

std::string bounds_text(const Bounds& b) {
  if (b.min && b.max)
    return "must be between " + number_text(*b.min) + " and " + number_text(*b.max);
  if (b.min) return "must be at least " + number_text(*b.min);
  return "must be at most " + number_text(*b.max);
}

bool within(double v, const Bounds& b) {
  if (std::isnan(v)) return !b.min && !b.max;
  if (b.min && v < *b.min) return false;
  if (b.max && v > *b.max) return false;
  return true;
}

}  // namespace

ValidationError::ValidationError(std::string record, std::vector<FieldError> errors)
    : InvalidArgument(render(record, errors)),
      record_(std::move(record)),
      errors_(std::move(errors)) {}

ValidationError::ValidationError(std::string record, const std::string& message)
    : InvalidArgument(message), record_(std::move(record)) {}

std::string type_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

Reader::Reader(std::string record, const Json& data, std::string prefix)
    : record_(std::move(record)), data_(data), prefix_(std::move(prefix)) {}

const Json* Reader::raw(std::string_view key) const {
  if (!data_.is_object()) return nullptr;
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : &*it;
}

std::string Reader::path(std::string_view key) const {
  return prefix_ + std::string(key);
}

void Reader::fail(std::string_view key, std::string reason) {
  errors_.push_back({path(key), std::move(reason)});
}

void Reader::absorb(const Reader& other) {
  errors_.insert(errors_.end(), other.errors_.begin(), other.errors_.end());
}

void Reader::finish() const {
  if (!errors_.empty()) throw ValidationError(record_, errors_);
}

bool Reader::missing(std::string_view key, bool has_fallback, const Json*& out) {
  out = raw(key);
  if (out != nullptr) return false;
  if (!has_fallback) fail(key, "field required");
  return true;
}

std::string Reader::text(std::string_view key, std::optional<std::string> fallback) {
  const Json* v;
  if (missing(key, fallback.has_value(), v)) return fallback.value_or("");
  if (!v->is_string()) {
    fail(key, "must be a string, not " + type_word(*v));
    return fallback.value_or("");
  }
  return v->get<std::string>();
}

std::optional<std::string> Reader::optional_text(std::string_view key,
                                                 std::optional<std::string> fallback) {
  const Json* v = raw(key);
  if (v == nullptr || v->is_null()) return v == nullptr ? fallback : std::nullopt;
  if (!v->is_string()) {
    fail(key, "must be a string or null, not " + type_word(*v));
    return fallback;
  }
  return v->get<std::string>();
}

std::string Reader::choice(std::string_view key, const std::vector<std::string>& choices,
                           std::optional<std::string> fallback) {
  const Json* v;
  if (missing(key, fallback.has_value(), v)) return fallback.value_or("");
  if (v->is_string()) {
    for (const auto& c : choices)
      if (v->get_ref<const std::string&>() == c) return c;
  }
  std::string list;
  for (std::size_t i = 0; i < choices.size(); ++i) list += (i ? ", '" : "'") + choices[i] + "'";
  fail(key, "must be one of " + list);
  return fallback.value_or(choices.empty() ? "" : choices.front());
}

namespace {

std::optional<std::int64_t> as_integer(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::int64_t Reader::integer(std::string_view key, std::optional<std::int64_t> fallback,
                             Bounds bounds) {
  const Json* v;
  if (missing(key, fallback.has_value(), v)) return fallback.value_or(0);
  auto n = v->is_boolean() ? std::nullopt : as_integer(*v);
  if (!n) {
    fail(key, "must be an integer, not " + type_word(*v));
    return fallback.value_or(0);
  }
  if (!within(static_cast<double>(*n), bounds)) {
    fail(key, bounds_text(bounds) + " (got " + std::to_string(*n) + ")");
    return fallback.value_or(0);
  }
  return *n;
}

std::optional<std::int64_t> Reader::optional_integer(std::string_view key, Bounds bounds) {
  const Json* v = raw(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto n = v->is_boolean() ? std::nullopt : as_integer(*v);
  if (!n) {
    fail(key, "must be an integer or null, not " + type_word(*v));
    return std::nullopt;
  }
  if (!within(static_cast<double>(*n), bounds)) {
    fail(key, bounds_text(bounds) + " (got " + std::to_string(*n) + ")");
    return std::nullopt;
  }
  return n;
}

double Reader::real(std::string_view key, std::optional<double> fallback, Bounds bounds) {
  const Json* v;
  if (missing(key, fallback.has_value(), v)) return fallback.value_or(0.0);
  if (!v->is_number()) {
    fail(key, "must be a number, not " + type_word(*v));
    return fallback.value_or(0.0);
  }
  double d = v->get<double>();
  if (!within(d, bounds)) {
    fail(key, bounds_text(bounds) + " (got " + numbers::float_repr(d) + ")");
    return fallback.value_or(0.0);
  }
  return d;
}

bool Reader::boolean(std::string_view key, std::optional<bool> fallback) {
  const Json* v;
  if (missing(key, fallback.has_value(), v)) return fallback.value_or(false);
  if (!v->is_boolean()) {
    fail(key, "must be a boolean, not " + type_word(*v));
    return fallback.value_or(false);
  }
  return v->get<bool>();
}

std::vector<std::string> Reader::text_list(std::string_view key,
                                           std::vector<std::string> fallback) {
  const Json* v = raw(key);
  if (v == nullptr) return fallback;
  std::vector<std::string> out;
  if (!v->is_array()) {
    fail(key, "must be a list of strings, not " + type_word(*v));
    return fallback;
  }
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& item = (*v)[i];
    if (!item.is_string()) {
      fail(std::string(key) + "." + std::to_string(i), "must be a string, not " + type_word(item));
      continue;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> Reader::optional_text_list(std::string_view key) {
  const Json* v = raw(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return text_list(key);
}

std::vector<std::pair<std::string, std::int64_t>> Reader::integer_map(std::string_view key) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  const Json* v = raw(key);
  if (v == nullptr) return out;
  if (!v->is_object()) {
    fail(key, "must be an object of integers, not " + type_word(*v));
    return out;
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto n = it->is_boolean() ? std::nullopt : as_integer(*it);
    if (!n) {
      fail(std::string(key) + "." + it.key(), "must be an integer, not " + type_word(*it));
      continue;
    }
    out.emplace_back(it.key(), *n);
  }
  return out;
}

Writer& Writer::add(std::string_view key, Json value) {
  if (exclude_none_ && value.is_null()) return *this;
  out_[std::string(key)] = std::move(value);
  return *this;
}

}  // namespace kestrova::record
