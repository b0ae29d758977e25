/*
 * Answers the project-sharing HTTP routes of a fake backend from an in-memory store. The
 * constructor registers the handlers, and tests fill and inspect the same store through the other
 * methods. Both sides take the store's mutex for each access, so tests can change data while
 * requests are served. On project routes a handler first checks the caller's token against the
 * owner (403) and then looks for the item (404). Ids without an owner are open to every caller.
 */
#include "support/fake_workshare.hpp"

#include <algorithm>

namespace vq::test {

namespace {

// The id in /send-mode/projects/{id}[/...] (or /send-mode/artifacts/{id}/...).
std::string project_id_of(const RecordedRequest& r) {
  // The prefix is cut off by length and not compared, so the path must start with it:
  // /send-mode/projects/proj-3/graph leaves proj-3/graph, then proj-3.
  constexpr std::string_view prefix = "/send-mode/projects/";
  auto rest = std::string_view(r.path).substr(prefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

FakeResponse forbidden() { return FakeResponse::json(403, json::object{{"error", "forbidden"}}); }

}  // namespace

// The whole header must equal "Bearer " plus the owner's token. Projects and artifacts share the
// one owners map. No lock is taken here, so callers hold the store's mutex.
bool FakeWorkshare::Store::reaches(const RecordedRequest& r, const std::string& id) const {
  auto it = owners.find(id);
  return it == owners.end() || r.header("authorization") == "Bearer " + it->second;
}

FakeWorkshare::FakeWorkshare(FakeBackend& backend) {
  // The handlers capture this pointer and not `this`, so they don't depend on the address of the
  // FakeWorkshare object.
  auto store = store_;
  // Takes no lock: call it with the mutex held, and use the iterator only until the lock is
  // released or the list changes.
  auto find = [store](const std::string& id) {
    return std::find_if(store->projects.begin(), store->projects.end(),
                        [&](const json::object& p) { return json::get_string(p, "id") == std::optional<std::string_view>(id); });
  };
  auto missing = [] { return FakeResponse::json(404, json::object{{"error", "project not found"}}); };

  backend.route("GET", "/send-mode/projects", [store](const RecordedRequest& r) {
    std::lock_guard lock(store->m);
    json::array items;
    for (auto& p : store->projects)
      if (store->reaches(r, std::string(json::get_string(p, "id").value_or("")))) items.emplace_back(p);
    // Braced lists are evaluated left to right, so size() is read before the items are moved away.
    auto answer = FakeResponse::json(200, json::object{{"total", items.size()}, {"items", std::move(items)}});
    // The delay goes out with the answer instead of being slept here, where the mutex would block
    // every other handler.
    answer.delay = store->list_delay;
    return answer;
  });
  backend.route("POST", "/send-mode/projects", [store](const RecordedRequest& r) {
    auto body = r.json().as_object();
    std::lock_guard lock(store->m);
    // Projects and records draw on one counter: after proj-7 the next record made is rec-8. The
    // new project gets no owner, so any token reaches it.
    json::object p{{"id", "proj-" + std::to_string(store->next++)},
                   {"name", body.at("name")},
                   {"visibility", body.at("visibility")},
                   {"description", body.contains("description") ? body.at("description") : json::value("")},
                   {"updatedAt", "2026-01-05T09:00:00.000Z"}};
    // Created projects go to the front of the list, while those from add() go to the end.
    store->projects.insert(store->projects.begin(), p);
    return FakeResponse::json(201, p);
  });
  backend.route("PATCH", "/send-mode/projects/*", [store, find, missing](const RecordedRequest& r) {
    auto body = r.json().as_object();
    std::lock_guard lock(store->m);
    if (!store->reaches(r, project_id_of(r))) return forbidden();
    auto it = find(project_id_of(r));
    if (it == store->projects.end()) return missing();
    (*it)["name"] = body.at("name");
    return FakeResponse::json(200, *it);
  });
  // Serves both deleting a project and leaving it, as either way it vanishes from the list. Its
  // owner entry stays: afterwards a wrong token still gets 403 and the right one 404.
  auto drop = [store, find, missing](const RecordedRequest& r) {
    std::lock_guard lock(store->m);
    if (!store->reaches(r, project_id_of(r))) return forbidden();
    auto it = find(project_id_of(r));
    if (it == store->projects.end()) return missing();
    store->projects.erase(it);
    return FakeResponse::empty(204);
  };
  backend.route("DELETE", "/send-mode/projects/*", drop);
  backend.route("DELETE", "/send-mode/projects/*/members/me", drop);
  backend.route("GET", "/send-mode/projects/*/storage-quota", [store, find, missing](const RecordedRequest& r) {
    std::lock_guard lock(store->m);
    if (!store->reaches(r, project_id_of(r))) return forbidden();
    if (find(project_id_of(r)) == store->projects.end()) return missing();
    // Fixed figures for every project, 70 MiB used of 1 GiB; nothing is added up from the store.
    return FakeResponse::json(200, json::object{{"usedBytes", 73'400'320}, {"limitBytes", 1'073'741'824}});
  });
  backend.route("GET", "/send-mode/projects/*/graph", [store, find, missing](const RecordedRequest& r) {
    std::lock_guard lock(store->m);
    auto id = project_id_of(r);
    if (!store->reaches(r, id)) return forbidden();
    if (find(id) == store->projects.end()) return missing();
    auto it = store->graphs.find(id);
    // A project without a set graph answers with an empty model list, not with 404.
    return FakeResponse::json(200, it != store->graphs.end() ? it->second : json::object{{"models", json::array{}}});
  });
  // The canvas collections answer their list inside an object under a key
  // and stamp the project, author and time on what they store.
  struct Collection {
    std::string name;
    std::string list_key;  // empty: a bare array
    bool stamped = false;
  };
  for (const Collection& kind :
       {Collection{"comments", ""}, Collection{"canvas-shapes", ""}, Collection{"phase-lanes", ""},
        Collection{"canvas-groups", "groups", true}, Collection{"layer-sessions", "", true},
        Collection{"notify-cards", "cards", true}}) {
    // The handlers live on after the loop, so they capture these copies by value and hold no
    // reference to `kind`.
    const std::string collection = kind.name;
    const std::string list_key = kind.list_key;
    const bool stamped = kind.stamped;
    auto base = "/send-mode/projects/*/" + collection;
    // The record id is the path word after the collection.
    auto record_id = [collection](const RecordedRequest& r) {
      // The 2 stands for the slashes around the name: in
      // /send-mode/projects/proj-1/comments/rec-5/resolve the rest after /comments/ is
      // rec-5/resolve, which gives rec-5.
      auto rest = std::string_view(r.path).substr(r.path.find("/" + collection + "/") + collection.size() + 2);
      return std::string(rest.substr(0, rest.find('/')));
    };
    // Runs `change` on the record named in the path with the lock held, so the list and iterator
    // it receives can't shift under it. The return type is deduced, so `change` must return a
    // FakeResponse like the other branches. The project itself isn't looked up; records may belong
    // to an id that is not in the project list.
    auto with_record = [store, collection, record_id](const RecordedRequest& r, auto change) {
      std::lock_guard lock(store->m);
      if (!store->reaches(r, project_id_of(r))) return forbidden();
      auto& list = store->records[{project_id_of(r), collection}];
      auto id = record_id(r);
      auto it = std::find_if(list.begin(), list.end(), [&](const json::object& o) {
        return json::get_string(o, "id") == std::optional<std::string_view>(id);
      });
      if (it == list.end()) return FakeResponse::json(404, json::object{{"error", "not found"}});
      return change(list, it);
    };
    backend.route("GET", base, [store, collection, list_key](const RecordedRequest& r) {
      std::lock_guard lock(store->m);
      if (!store->reaches(r, project_id_of(r))) return forbidden();
      json::array items;
      for (auto& o : store->records[{project_id_of(r), collection}]) items.emplace_back(o);
      if (!list_key.empty()) return FakeResponse::json(200, json::object{{list_key, std::move(items)}});
      return FakeResponse::json(200, std::move(items));
    });
    backend.route("POST", base, [store, collection, stamped](const RecordedRequest& r) {
      auto body = r.json().as_object();
      std::lock_guard lock(store->m);
      if (!store->reaches(r, project_id_of(r))) return forbidden();
      json::object record = body;
      // Set after the body is copied, so in collections without stamps the generated id replaces
      // one sent by the client.
      record["id"] = "rec-" + std::to_string(store->next++);
      if (stamped) {
        record = json::object{{"id", record.at("id")}, {"projectId", project_id_of(r)}};
        for (auto& [k, v] : body) record[k] = v;
        // Author and time are written after the body's fields, so a client can't choose them.
        record["author"] = "김철수";
        record["updatedAt"] = "2026-01-05T09:00:00.000Z";
      }
      store->records[{project_id_of(r), collection}].push_back(record);
      return FakeResponse::json(201, record);
    });
    // Merges the body into the record: fields it names are overwritten and the others stay. The
    // resolve route uses it too and adds nothing of its own, so the body must carry the changed
    // state.
    auto patch = [with_record, stamped](const RecordedRequest& r) {
      auto body = r.json();
      return with_record(r, [&](auto&, auto it) {
        for (auto& [k, v] : body.as_object()) (*it)[k] = v;
        // An hour later than the stamp given on creation, so a test can tell a changed record from
        // a new one.
        if (stamped) (*it)["updatedAt"] = "2026-01-05T10:00:00.000Z";
        return FakeResponse::json(200, *it);
      });
    };
    backend.route("PATCH", base + "/*", patch);
    backend.route("PATCH", base + "/*/resolve", patch);
    backend.route("DELETE", base + "/*", [with_record](const RecordedRequest& r) {
      return with_record(r, [](auto& list, auto it) {
        list.erase(it);
        return FakeResponse::empty(204);
      });
    });
  }
  backend.route("POST", "/send-mode/trash/empty",
                [](const RecordedRequest&) { return FakeResponse::json(200, json::object{{"deleted", 0}}); });
  backend.route("GET", "/send-mode/artifacts/*/download", [store](const RecordedRequest& r) {
    // The id is cut here with the artifact prefix, which is one character longer than the one for
    // projects.
    constexpr std::string_view prefix = "/send-mode/artifacts/";
    auto rest = std::string_view(r.path).substr(prefix.size());
    const std::string id(rest.substr(0, rest.find('/')));
    std::lock_guard lock(store->m);
    auto it = store->artifacts.find(id);
    // Existence is checked before the token, the reverse of the project routes, because a refusal
    // is counted in the artifact's own entry. One fetch with a wrong token and one with the right
    // token give refusals 1 and downloads 1.
    if (it == store->artifacts.end()) return FakeResponse::json(404, json::object{{"error", "artifact not found"}});
    if (!store->reaches(r, id)) {
      ++it->second.refusals;
      return forbidden();
    }
    ++it->second.downloads;
    return FakeResponse::text(200, it->second.bytes, "application/octet-stream");
  });
}

std::string FakeWorkshare::add_private(json::object project, std::string access_token) {
  // add() takes and releases the mutex itself, so it has to run before the lock below.
  auto id = add(std::move(project));
  std::lock_guard lock(store_->m);
  store_->owners[id] = std::move(access_token);
  return id;
}

void FakeWorkshare::add_artifact(std::string id, std::string bytes, std::optional<std::string> access_token) {
  std::lock_guard lock(store_->m);
  // The owner is stored first because the next line moves `id` away. Adding a known id again
  // replaces its bytes but keeps its counts, and without a token it keeps its earlier owner.
  if (access_token) store_->owners[id] = std::move(*access_token);
  store_->artifacts[std::move(id)].bytes = std::move(bytes);
}

int FakeWorkshare::artifact_downloads(const std::string& id) const {
  std::lock_guard lock(store_->m);
  auto it = store_->artifacts.find(id);
  return it == store_->artifacts.end() ? 0 : it->second.downloads;
}

int FakeWorkshare::artifact_refusals(const std::string& id) const {
  std::lock_guard lock(store_->m);
  auto it = store_->artifacts.find(id);
  return it == store_->artifacts.end() ? 0 : it->second.refusals;
}

// An id in the object is kept without a check for duplicates, and lookups find the first match.
// Otherwise one is generated and written into the project, so the stored object has an id either
// way.
std::string FakeWorkshare::add(json::object project) {
  std::lock_guard lock(store_->m);
  auto id = std::string(json::get_string(project, "id").value_or(""));
  if (id.empty()) {
    id = "proj-" + std::to_string(store_->next++);
    project["id"] = id;
  }
  store_->projects.push_back(std::move(project));
  return id;
}

// The project need not exist yet, but the graph route answers 404 until it does.
void FakeWorkshare::set_graph(const std::string& project_id, json::value document) {
  std::lock_guard lock(store_->m);
  store_->graphs[project_id] = std::move(document);
}

// Stores the record as given, without the project, author and time that a POST adds in stamped
// collections. `collection` must be spelled as in the route path to be served.
std::string FakeWorkshare::add_record(const std::string& project_id, const std::string& collection,
                                      json::object record) {
  std::lock_guard lock(store_->m);
  auto id = std::string(json::get_string(record, "id").value_or(""));
  if (id.empty()) record["id"] = id = "rec-" + std::to_string(store_->next++);
  store_->records[{project_id, collection}].push_back(std::move(record));
  return id;
}

void FakeWorkshare::set_list_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(store_->m);
  store_->list_delay = d;
}

// Returns a copy made under the lock, so the caller can read it while requests go on.
std::vector<json::object> FakeWorkshare::projects() const {
  std::lock_guard lock(store_->m);
  return store_->projects;
}

}  // namespace vq::test
