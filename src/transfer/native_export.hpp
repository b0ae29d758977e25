#pragma once
// The native-export folder (<studio data>/native-export): free paths for CAD
// exports written there by a plug-in, manifests beside them, deletion,
// opening, a copy saved elsewhere and the import of an export into CAD.
// Every command stays inside the folder.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"

namespace vq::transfer {

inline constexpr std::size_t kMaxNativeManifestBytes = 131'072;
inline constexpr std::size_t kMaxNativeDeleteNames = 1'024;
inline constexpr std::size_t kMaxNativeStemScalars = 80;
inline constexpr std::size_t kNativeNameAttempts = 9'999;
inline constexpr std::string_view kNativeNameInvalid = "네이티브 파일 이름이 올바르지 않습니다";

// "APPDATA not set" without a data folder; creates nothing.
std::filesystem::path native_export_dir();
// The trimmed name of an export (".dwg", ".native.3dm", ".native.skp" or
// ".native.revit.json", any ASCII case), one plain component; throws the name text.
std::string validate_native_export_name(std::string_view name);
// The export's stem followed by ".velqor.json", beside it.
std::filesystem::path native_manifest_name(const std::filesystem::path& export_path);
// The canonical path of an existing export inside the folder.
std::filesystem::path resolve_native_export_file(std::string_view name);
// The stem of a new export's name: reserved and control characters made "_",
// blanks and dots trimmed, 80 characters; "layers" when nothing is left.
std::string native_export_stem(std::string_view name);

void register_native_export_commands(CommandTable& t);

}  // namespace vq::transfer
