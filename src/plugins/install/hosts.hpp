#pragma once
// The per-host steps of the Revit, Rhino and SketchUp installs. Each takes
// its source folder as an argument, so any folder laid out like an unpacked
// package serves. Each throws vq::Error with its text on failure.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"

namespace vq::plugins {

namespace stdfs = std::filesystem;

// The result of one host install: labels of the installed host versions (or
// registration targets) and one error text per failed one, both in order.
struct PluginInstallResult {
  std::string platform;
  std::vector<std::string> installed_targets;
  std::vector<std::string> errors;
};

inline constexpr std::string_view kRevitTrustValue = "54a652ca-cb93-450f-a6b0-9677ee36e0b9";

// The manifest with its first Assembly element holding the assembly path
// (escaped for XML) and every SuppressedWarning element removed together
// with its indentation and line end.
std::string rewrite_revit_manifest(std::string_view manifest, std::string_view assembly_path);

// Copies the Revit assemblies into <addin_dir>\VELQOR and writes the
// rewritten manifest to <addin_dir>\Velqor.Revit.addin.
void install_revit_addin(const stdfs::path& source, const stdfs::path& addin_dir,
                         const stdfs::path& fallback_manifest);

// Deletes the trust decision Revit keeps about the add-in, so that it is made
// anew for new files; a decision that does not exist is no failure.
void reset_revit_trust_decision(std::string_view version,
                                std::chrono::milliseconds limit = platform::kRegRunLimit);

// Checks and copies the Rhino plug-in folder and registers it with Rhino;
// returns the label "Rhino <version>".
std::string register_rhino_plugin(std::string_view version, const stdfs::path& source,
                                  std::chrono::milliseconds limit = platform::kRegRunLimit);

// Copies the loader and the extension folder into SketchUp's Plugins folder;
// returns the label "SketchUp <version>".
std::string install_sketchup_extension(std::string_view version, const stdfs::path& loader,
                                       const stdfs::path& extension);

}  // namespace vq::plugins
