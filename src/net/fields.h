#pragma once

// Field tables. A record that travels in a keyed text form lists its members once, in order, in a
// static member Fields(self, visit), made by PH_FIELDS:
//
//   PH_FIELDS(v("name", self.Name), v("port", self.Port, kOmitEmpty))
//
// `visit` is called for each member with its key and the member itself (const when `self` is
// const), plus whatever per-member options the visitor's format defines. Encoders, decoders and
// other walkers of the record are visitors, so each key is written in exactly one place.
#define PH_FIELDS(...)                       \
  template <typename Self, typename Visit>   \
  static void Fields(Self& self, Visit& v) { \
    __VA_ARGS__;                             \
  }
