#pragma once
// The settings file as JSON. Pulls in nlohmann: include it from .cpp files only.
#include <functional>

#include <nlohmann/json.hpp>

namespace neskws {

class AppState;

// The file's object; an empty object when it is missing, unreadable, not JSON or not an object.
nlohmann::json _load_sim_settings();
// Writes the whole file (two-space indentation, keys sorted) through a temporary file in the same
// folder and one rename, so no reader ever sees half a file. Throws on failure.
void _save_sim_settings(const nlohmann::json& data);
// Reads the file, lets `change` edit it and writes it back, one change at a time within the
// process. Throws when the write fails.
void _update_sim_settings(const std::function<void(nlohmann::json&)>& change);
// Stores one key; failures are ignored.
void save_sim_setting(const char* key, const nlohmann::json& value);

// Applies every known key that has a usable value; the others are skipped one by one.
void _apply_sim_settings_to_scene(AppState& state, const nlohmann::json& data);

}  // namespace neskws
