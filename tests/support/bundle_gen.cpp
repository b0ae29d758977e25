/*
 * Builds JSON bundle text by appending to strings; the same arguments give the same text. The
 * fixed shapes format one record at a time in an Out, drop the first one that would pass the byte
 * budget, collect the accepted ones in a List per collection and join the lists in assemble. The
 * random builder writes into a single Out instead and remembers the ids it has used, so that later
 * sections can refer to earlier records or miss them. Array values come from Lcg, the random
 * builder's choices from Random.
 */
#include "support/bundle_gen.hpp"

#include <charconv>
#include <random>
#include <vector>

namespace vq::test {

namespace {

// Appends numbers and texts without going through a JSON tree (bundles of
// hundreds of megabytes are built here).
struct Out {
  std::string s;

  Out& raw(std::string_view t) {
    s += t;
    return *this;
  }
  Out& num(std::uint64_t v) {
    char b[24];
    s.append(b, std::to_chars(b, b + sizeof b, v).ptr);
    return *this;
  }
  // A decimal with one fractional digit: v / 10.
  Out& dec(std::uint64_t v) {
    num(v / 10);
    s += '.';
    s += static_cast<char>('0' + v % 10);
    return *this;
  }
  // Nothing is escaped, so the prefix must not hold a quote, a backslash or a control character.
  Out& text(std::string_view prefix, std::uint64_t n) {
    s += '"';
    s += prefix;
    num(n);
    s += '"';
    return *this;
  }
};

// A small deterministic sequence for coordinates.
struct Lcg {
  std::uint64_t x = 88172645463325252ULL;
  std::uint64_t next(std::uint64_t mod) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so only the top 31 bits are
    // used; mod must not be zero.
    return (x >> 33) % mod;
  }
};

// Decimals run from 0.0 to 19999.9 and whole numbers from 0 to 99999; n == 0 gives an empty array.
void numbers(Out& o, Lcg& r, std::size_t n, bool decimals) {
  o.raw("[");
  for (std::size_t i = 0; i < n; ++i) {
    if (i) o.raw(",");
    decimals ? o.dec(r.next(200000)) : o.num(r.next(100000));
  }
  o.raw("]");
}

// A JSON array built element by element. Its room is taken at once: growth
// by doubling copied and faulted in the text again and again (most of the
// time of a 256 MiB bundle); room never written is never resident.
struct List {
  std::string s = "[";
  explicit List(std::size_t room) { s.reserve(room); }
  void add(std::string_view element) {
    if (s.size() > 1) s += ',';
    s += element;
  }
  std::size_t size() const { return s.size(); }
  std::string close() { return std::move(s += ']'); }
};

// Joins collection arrays into a bundle object.
std::string assemble(std::string_view head, std::vector<std::pair<std::string_view, List>> members) {
  std::size_t total = head.size() + 2;
  // The 5 covers a comma, two quotes, a colon and the closing bracket, which size() does not count
  // yet.
  for (auto& [name, list] : members) total += name.size() + list.size() + 5;
  std::string out;
  out.reserve(total);
  out += "{";
  out += head;
  for (auto& [name, list] : members) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += list.close();
  }
  out += '}';
  return out;
}

std::string flat(std::size_t bytes) {
  Lcg r;
  List meshes(bytes), curves(bytes), texts(bytes);
  // The 200 bytes kept back hold the head, the member names and the closing brackets, which the
  // loop does not count. The subtraction is unsigned, so bytes must be at least 200.
  const std::size_t room = bytes - 200;
  for (std::uint64_t i = 0;; ++i) {
    Out rec;
    // Records 0 to 2 share s0, and 3 to 5 share s1. A mesh also names the next source, so mesh 2
    // (s0, s1) is tied to curve 3 (s1).
    const std::uint64_t source = i / 3;
    List* into = &meshes;
    // The curve test comes first: 19 fits both tests and becomes a curve. Of every 20 records 5
    // are curves, 1 (such as 9) is a text and 14 are meshes.
    if (i % 4 == 3) {
      into = &curves;
      rec.raw("{\"id\":").text("c", i).raw(",\"sourceObjectIds\":[").text("s", source).raw("],\"layer\":\"A-WALL\",\"points\":");
      numbers(rec, r, 6, true);
      rec.raw(",\"closed\":false}");
    } else if (i % 10 == 9) {
      into = &texts;
      rec.raw("{\"id\":").text("t", i).raw(",\"sourceObjectIds\":[").text("s", source).raw("],\"text\":").text("label ", i);
      rec.raw(",\"position\":");
      numbers(rec, r, 3, true);
      rec.raw("}");
    } else {
      rec.raw("{\"id\":").text("m", i).raw(",\"sourceObjectIds\":[").text("s", source).raw(",").text("s", source + 1);
      rec.raw("],\"layer\":\"A-WALL\",\"vertices\":");
      numbers(rec, r, 12, true);
      rec.raw(",\"faces\":[0,1,2,0,2,3],\"normals\":[0,0,1]}");
    }
    // All three lists draw on one budget, and the 1 is the comma that add may write.
    if (meshes.size() + curves.size() + texts.size() + rec.s.size() + 1 > room) break;
    into->add(rec.s);
  }
  return assemble("\"schemaVersion\":\"1\",\"units\":\"mm\"",
                  {{"meshes", std::move(meshes)}, {"curves", std::move(curves)}, {"texts", std::move(texts)}});
}

std::string value_dense(std::size_t bytes) {
  Lcg r;
  List meshes(bytes);
  const std::size_t room = bytes - 100;
  for (std::uint64_t i = 0;; ++i) {
    Out rec;
    rec.raw("{\"id\":").text("m", i).raw(",\"sourceObjectIds\":[").text("s", i).raw("],\"vertices\":");
    numbers(rec, r, 30000, true);
    rec.raw(",\"faces\":");
    numbers(rec, r, 30000, false);
    rec.raw("}");
    if (meshes.size() + rec.s.size() + 1 > room) break;
    meshes.add(rec.s);
  }
  // Small records fill what is left, so the size is close to the target.
  for (std::uint64_t j = 0;; ++j) {
    Out small;
    small.raw("{\"id\":").text("p", j).raw(",\"coords\":");
    numbers(small, r, 3, true);
    small.raw("}");
    if (meshes.size() + small.s.size() + 1 > room) break;
    meshes.add(small.s);
  }
  return assemble("", {{"meshes", std::move(meshes)}});
}

std::string instance_heavy(std::size_t bytes) {
  Lcg r;
  constexpr int kDefinitions = 16;
  Out defs;
  defs.raw("{");
  // Definitions 0, 4, 8 and 12 place 1, 5, 9 and 13, which place nothing themselves, so nesting is
  // one level deep.
  for (int d = 0; d < kDefinitions; ++d) {
    if (d) defs.raw(",");
    defs.text("d", d).raw(":{\"meshes\":[{\"id\":").text("dm", d).raw(",\"vertices\":[");
    for (int v = 0; v < 3000; ++v) defs.raw(v ? "," : "").num(r.next(10));  // weighs 1,000, short text
    defs.raw("]}]");
    // Every fourth definition places the next one.
    if (d % 4 == 0 && d + 1 < kDefinitions) defs.raw(",\"nestedInstances\":[{\"definitionId\":").text("d", d + 1).raw("}]");
    defs.raw("}");
  }
  defs.raw("}");
  List instances(bytes), meshes(bytes);
  // The definitions take over 95 kB (16 arrays of 5,999 characters), so bytes must exceed their
  // size plus the 100 kept back for names and brackets.
  const std::size_t room = bytes - defs.s.size() - 100;
  // Instances stop at 60% of the room; the meshes then fill what is left of the whole.
  const std::size_t instance_room = room * 6 / 10;
  for (std::uint64_t i = 0;; ++i) {
    Out rec;
    rec.raw("{\"id\":").text("i", i).raw(",\"definitionId\":").text("d", i % kDefinitions).raw(",\"transform\":");
    numbers(rec, r, 16, true);
    rec.raw("}");
    if (instances.size() + rec.s.size() + 1 > instance_room) break;
    instances.add(rec.s);
  }
  for (std::uint64_t i = 0;; ++i) {
    Out rec;
    rec.raw("{\"id\":").text("m", i).raw(",\"sourceObjectIds\":[").text("s", i / 2).raw("],\"vertices\":");
    numbers(rec, r, 24, true);
    rec.raw("}");
    if (instances.size() + meshes.size() + rec.s.size() + 1 > room) break;
    meshes.add(rec.s);
  }
  std::string head = "\"definitions\":" + defs.s;
  return assemble(head, {{"instances", std::move(instances)}, {"meshes", std::move(meshes)}});
}

std::string semantic_heavy(std::size_t bytes) {
  Lcg r;
  List meshes(bytes), curves(bytes), semantic(bytes);
  const std::size_t room = bytes - 200;
  for (std::uint64_t i = 0;; ++i) {
    Out m, c, s;
    m.raw("{\"id\":").text("m", i).raw(",\"sourceObjectIds\":[").text("s", i).raw("],\"vertices\":");
    numbers(m, r, 60, true);
    m.raw(",\"faces\":");
    numbers(m, r, 20, false);
    m.raw("}");
    c.raw("{\"id\":").text("c", i).raw(",\"sourceObjectIds\":[").text("s", i).raw("],\"points\":");
    numbers(c, r, 30, true);
    c.raw("}");
    s.raw("{\"id\":").text("so", i).raw(",\"type\":\"Wall\",\"representationRefs\":[{\"kind\":\"mesh\",\"id\":");
    s.text("m", i).raw("},{\"kind\":\"curve\",\"id\":").text("c", i).raw("}],\"properties\":{\"height\":3000,\"name\":");
    s.text("W", i).raw("}}");
    // The mesh, the curve and the object that refers to both go in together or not at all, so no
    // reference is left dangling. The 3 is one comma per list.
    if (meshes.size() + curves.size() + semantic.size() + m.s.size() + c.s.size() + s.s.size() + 3 > room) break;
    meshes.add(m.s);
    curves.add(c.s);
    semantic.add(s.s);
  }
  return assemble("\"schemaVersion\":\"2\",\"semanticContract\":\"v1\"",
                  {{"meshes", std::move(meshes)}, {"curves", std::move(curves)}, {"semanticObjects", std::move(semantic)}});
}

// ---- random bundles ------------------------------------------------------------------------------

constexpr std::string_view kCollectionNames[6] = {"meshes", "planarFaces", "curves", "points", "hatches", "texts"};
// The first six match kCollectionNames by index; instance is the seventh, and random_bundle keeps
// its ids in ids[6].
constexpr std::string_view kKindNames[7] = {"mesh", "planarFace", "curve", "point", "hatch", "text", "instance"};

struct Random {
  std::mt19937_64 g;
  explicit Random(std::uint64_t seed) : g(seed) {}
  // The standard fixes the sequence of mt19937_64 but not the results of its distributions, so a
  // plain modulo keeps a seed's draws the same with every library. A bound of 0 draws nothing and
  // yields 0.
  std::uint64_t below(std::uint64_t n) { return n ? g() % n : 0; }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
};

// Blanks after structural characters outside strings.
std::string spread(const std::string& compact, Random& rnd) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    out += c;
    if (in_string) {
      // An escaped character is copied along with its backslash, so an escaped quote does not end
      // the string. The input must be valid JSON, or this step could pass its end.
      if (c == '\\') out += compact[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if ((c == ',' || c == ':' || c == '[' || c == '{') && rnd.chance(30)) out += rnd.chance(50) ? " " : "\n\t ";
  }
  return out;
}

}  // namespace

std::string_view bundle_shape_name(BundleShape shape) {
  switch (shape) {
    case BundleShape::flat: return "flat";
    case BundleShape::value_dense: return "value_dense";
    case BundleShape::instance_heavy: return "instance_heavy";
    case BundleShape::semantic_heavy: return "semantic_heavy";
  }
  return "?";
}

std::string make_bundle(BundleShape shape, std::size_t bytes) {
  switch (shape) {
    case BundleShape::flat: return flat(bytes);
    case BundleShape::value_dense: return value_dense(bytes);
    case BundleShape::instance_heavy: return instance_heavy(bytes);
    case BundleShape::semantic_heavy: return semantic_heavy(bytes);
  }
  return "{}";
}

std::string random_bundle(std::uint64_t seed, RandomBundleOptions options) {
  Random rnd(seed);
  const std::string_view pool[] = {"\"P\"", "\"Q\"", "\"R\"", "\"S\"", "\"가\"", "\"s\\u0041\"", "\"sA\"", "\"\"", "7"};
  std::uint64_t seq = 0;
  std::vector<std::string> ids[7];  // ids used per kind, for references
  Out body;
  body.raw("{\"schemaVersion\":\"2\"");
  Lcg lcg;
  lcg.x = seed | 1;

  for (int k = 0; k < 6; ++k) {
    // The kind's ids list then stays empty, and references to it fall back to names that match
    // nothing.
    if (rnd.chance(15)) continue;  // the collection is missing
    const std::uint64_t count = rnd.below(options.dense ? 8 : 30);
    body.raw(",\"").raw(kCollectionNames[k]).raw("\":[");
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i) body.raw(",");
      // A heavy record keeps sources of its own, so no group outgrows a chunk.
      const bool heavy = options.dense && k != 1 && rnd.chance(40);
      body.raw("{\"seq\":").num(seq++);
      if (!rnd.chance(10)) {
        std::string id;
        if (!ids[k].empty() && rnd.chance(10)) {
          id = ids[k][rnd.below(ids[k].size())];  // a repeated id
        } else {
          // planarFace and point both give the letter p, so p0 can occur in both collections and
          // only the kind tells them apart.
          id = std::string(kKindNames[k]).substr(0, 1) + std::to_string(i);
          ids[k].push_back(id);
        }
        body.raw(",\"id\":\"").raw(id).raw("\"");
      }
      if (heavy) {
        // seq was already advanced above: the record with seq 4 gets u5. No other record uses that
        // number, so the source is not shared.
        body.raw(",\"sourceObjectIds\":[\"u").num(seq).raw("\"]");
      } else if (rnd.chance(75)) {
        body.raw(",\"sourceObjectIds\":[");
        const std::uint64_t n = rnd.below(4);
        for (std::uint64_t j = 0; j < n; ++j) body.raw(j ? "," : "").raw(pool[rnd.below(std::size(pool))]);
        body.raw("]");
      }
      if (k == 1 && rnd.chance(50)) {
        // Meshes are written first (k == 0), so their ids are known by now. Mesh ids are an m and
        // a number, so zz matches none.
        bool known = !ids[0].empty() && rnd.chance(80);
        body.raw(",\"fallbackMeshId\":\"").raw(known ? ids[0][rnd.below(ids[0].size())] : "zz").raw("\"");
      }
      body.raw(",\"vertices\":");
      numbers(body, lcg, heavy ? 30000 + rnd.below(60000) : rnd.below(12), false);
      body.raw("}");
    }
    body.raw("]");
  }

  if (options.instance_split || rnd.chance(40)) {
    const std::uint64_t defs = 1 + rnd.below(5);
    body.raw(",\"definitions\":{");
    for (std::uint64_t d = 0; d < defs; ++d) {
      if (d) body.raw(",");
      body.raw("\"d").num(d).raw("\":{\"curves\":[{\"points\":");
      numbers(body, lcg, 6, true);
      body.raw("}]");
      if (options.instance_split && d == 0) {
        body.raw(",\"bulges\":");
        numbers(body, lcg, 100000, false);
      }
      // The target lies between d + 1 and defs - 1, so definitions cannot form a cycle: with defs
      // = 5 and d = 2 it is 3 or 4. Testing d + 1 < defs first keeps that range from being empty.
      if (d + 1 < defs && rnd.chance(50)) body.raw(",\"nestedInstances\":[{\"definitionId\":\"d").num(d + 1 + rnd.below(defs - d - 1)).raw("\"}]");
      body.raw("}");
    }
    body.raw("},\"instances\":[");
    const std::uint64_t count = options.instance_split ? 1200 + rnd.below(800) : rnd.below(10);
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i) body.raw(",");
      body.raw("{\"id\":\"i").num(i).raw("\"");
      ids[6].push_back("i" + std::to_string(i));
      if (!rnd.chance(5)) {
        // At most 5 definitions exist, so d99 refers to none.
        std::uint64_t d = rnd.chance(5) ? 99 : rnd.below(defs);
        if (options.instance_split && rnd.chance(60)) d = 0;  // the heavy one
        body.raw(",\"definitionId\":\"d").num(d).raw("\"");
      }
      body.raw(",\"transform\":[1,0,0,0,1,0,0,0,1]}");
    }
    body.raw("]");
  }

  if (rnd.chance(70)) {
    body.raw(",\"semanticObjects\":[");
    const std::uint64_t count = rnd.below(25);
    for (std::uint64_t s = 0; s < count; ++s) {
      if (s) body.raw(",");
      body.raw("{\"id\":\"so").num(s).raw("\",\"representationRefs\":[");
      const std::uint64_t refs = rnd.chance(10) ? 0 : 1 + rnd.below(3);
      for (std::uint64_t j = 0; j < refs; ++j) {
        int kind = static_cast<int>(rnd.below(7));
        // The id comes from the list of the drawn kind, so a known id fits its kind unless bogus
        // replaces the kind below.
        std::string id = !ids[kind].empty() && !rnd.chance(10) ? ids[kind][rnd.below(ids[kind].size())] : "unknown";
        body.raw(j ? "," : "").raw("{\"kind\":\"").raw(rnd.chance(3) ? "bogus" : kKindNames[kind]).raw("\",\"id\":\"");
        body.raw(id).raw("\"}");
      }
      body.raw("],\"properties\":{\"v\":1.5,\"n\":[1,2,3]}}");
    }
    body.raw("]");
  }
  body.raw(",\"units\":\"mm\"}");
  // Blanks are added after every other draw, so a seed gives the same content with or without
  // them.
  return options.white_space ? spread(body.s, rnd) : std::move(body.s);
}

}  // namespace vq::test
