/*
 * Converts the plugin records to and from JSON through their PH_FIELDS tables; the functions sit
 * in the records' own namespace, where the JSON library finds them by argument-dependent lookup.
 */
#include "agent/plugin_config.h"

namespace ph::agent {

using json = nlohmann::json;

void to_json(json& j, const PluginHttp& v) { j = console::WriteFields(v); }
void from_json(const json& j, PluginHttp& v) { console::ReadFields(j, v); }

void to_json(json& j, const PluginEnd2End& v) { j = console::WriteFields(v); }
void from_json(const json& j, PluginEnd2End& v) { console::ReadFields(j, v); }

void to_json(json& j, const PluginEnd2EndExternal& v) { j = console::WriteFields(v); }
void from_json(const json& j, PluginEnd2EndExternal& v) { console::ReadFields(j, v); }

}  // namespace ph::agent
