#pragma once

// JSON encoding and decoding of the console's records and the agent's plugin parameter records,
// driven by their field tables (see net/fields.h). Members use nlohmann's conversions (to_json /
// from_json found by argument-dependent lookup), with these rules of our own:
//
// - Writing: every member is written, an absent std::optional as null, unless the entry is
//   marked kOmitEmpty; then "", 0, false, an empty table or list and an absent optional are left
//   out. A table of shared records writes a null pointer as null.
// - Reading: absent and null members keep their value; a member of the wrong type throws
//   nlohmann::json::exception, except a table of shared records marked kSkipMistyped, which is
//   then passed over. A null entry of such a table is stored as a null pointer.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "net/fields.h"

namespace ph::console {

// Options of one field-table entry; combine with |.
enum FieldOption : unsigned {
  kOmitEmpty = 1u << 0,     // left out of the JSON when empty
  kSkipMistyped = 1u << 1,  // a table of shared records that is not a JSON object is ignored
};

namespace json_fields {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSharedTable : std::false_type {};
template <typename T>
struct IsSharedTable<std::map<std::string, std::shared_ptr<T>>> : std::true_type {};

// Empty as kOmitEmpty means it; records and times are never empty.
template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else {
    return false;
  }
}

struct Writer {
  nlohmann::json& out;

  template <typename T>
  void operator()(const char* key, const T& value, unsigned options = 0) {
    if ((options & kOmitEmpty) != 0 && IsEmpty(value)) return;
    if constexpr (IsOptional<T>::value) {
      out[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    } else if constexpr (IsSharedTable<T>::value) {
      nlohmann::json table = nlohmann::json::object();
      for (const auto& [name, p] : value)
        table[name] = p ? nlohmann::json(*p) : nlohmann::json(nullptr);
      out[key] = std::move(table);
    } else {
      out[key] = value;
    }
  }
};

struct Reader {
  const nlohmann::json& in;

  template <typename T>
  void operator()(const char* key, T& out, unsigned options = 0) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return;
    if constexpr (IsOptional<T>::value) {
      out = it->template get<typename T::value_type>();
    } else if constexpr (IsSharedTable<T>::value) {
      if ((options & kSkipMistyped) != 0 && !it->is_object()) return;
      using Record = typename T::mapped_type::element_type;
      for (const auto& [name, item] : it->template get<nlohmann::json::object_t>()) {
        out[name] =
            item.is_null() ? nullptr : std::make_shared<Record>(item.template get<Record>());
      }
    } else {
      it->get_to(out);
    }
  }
};

}  // namespace json_fields

// The record's members as a JSON object.
template <typename T>
nlohmann::json WriteFields(const T& record) {
  nlohmann::json out = nlohmann::json::object();
  json_fields::Writer writer{out};
  T::Fields(record, writer);
  return out;
}

// Reads the record's members from `in` (see the rules above). A non-object `in` has no members.
template <typename T>
void ReadFields(const nlohmann::json& in, T& record) {
  json_fields::Reader reader{in};
  T::Fields(record, reader);
}

}  // namespace ph::console
