#pragma once
// A small project store behind the fake back end's workshare routes, for runs
// that drive the real studio (desktop smoke tests, the screenshot run): the
// project list, create, rename, delete, leave, the version graph, the
// storage quota, the trash and artifact downloads answer from it as a back
// end would. A project or artifact may be one user's (the user of an access
// token): listed to that user alone, and every other caller of its routes
// gets 403.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_backend.hpp"

namespace vq::test {

class FakeWorkshare {
 public:
  // Adds the routes to `backend`; the store lives as long as any route.
  explicit FakeWorkshare(FakeBackend& backend);

  // Adds a project record as listed ({"id", "name", ...}); answers its id.
  std::string add(json::object project);
  // The same, a project only the holder of `access_token` sees and reaches.
  std::string add_private(json::object project, std::string access_token);
  // An artifact served at /send-mode/artifacts/{id}/download, to everyone or
  // to the holder of `access_token` alone.
  void add_artifact(std::string id, std::string bytes, std::optional<std::string> access_token = std::nullopt);
  // Downloads of an artifact answered with its bytes, and refused with 403.
  int artifact_downloads(const std::string& id) const;
  int artifact_refusals(const std::string& id) const;
  std::vector<json::object> projects() const;
  // The version graph document of a project ({"models": []} until set).
  void set_graph(const std::string& project_id, json::value document);
  // Comments, canvas shapes, phase lanes, canvas groups, layer sessions and
  // shared notes: `collection` is the path word ("comments", "canvas-shapes",
  // "phase-lanes", "canvas-groups", "layer-sessions", "notify-cards"); answers
  // the record's id. The routes list, create, change (a comment's resolve too)
  // and delete them; canvas groups are listed as {"groups": [...]} and notes
  // as {"cards": [...]}; groups, layer sessions and notes get projectId,
  // author and updatedAt from the store.
  std::string add_record(const std::string& project_id, const std::string& collection, json::object record);
  // Listings answer only after this wait (for races between two callers).
  void set_list_delay(std::chrono::milliseconds d);

 private:
  struct Store {
    mutable std::mutex m;
    std::vector<json::object> projects;
    int next = 1;
    std::chrono::milliseconds list_delay{0};
    std::map<std::string, json::value> graphs;
    // (project id, collection) to records in creation order.
    std::map<std::pair<std::string, std::string>, std::vector<json::object>> records;
    // Project or artifact id to the one access token that reaches it.
    std::map<std::string, std::string> owners;
    struct Artifact {
      std::string bytes;
      int downloads = 0;
      int refusals = 0;
    };
    std::map<std::string, Artifact> artifacts;
    // Whether the request may reach what `id` names (with the lock held).
    bool reaches(const RecordedRequest& r, const std::string& id) const;
  };
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

}  // namespace vq::test
