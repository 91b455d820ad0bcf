/*
 * Reads a scenario file line by line into Rule records. Each line loses its '#' comment and is
 * split into words, then parsed as optional prefixes, a WHEN word, an ACTION word and trailing
 * words. Every line is fully parsed before the procid and program filters apply, so a line meant
 * for another program must still be valid. The first bad line stops reading with "path:line:
 * reason" in *err, and rules already appended stay in *rules.
 */
#include "hwstub/hwstub_script.h"

#include <cstdlib>
#include <fstream>

#include "kpeer/msg_text.h"

namespace hwstub {

bool load_script(const std::string &path, const std::string &program, int procid, std::vector<Rule> *rules,
                 std::string *err) {
  std::ifstream in(path);
  if (!in) {
    *err = "cannot read " + path;
    return false;
  }
  std::string line;
  // nr counts lines from 1 for the error messages, blank and comment lines included.
  for (int nr = 1; std::getline(in, line); ++nr) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::vector<std::string> w = msgtext::split_words(line);
    if (w.empty()) continue;
    Rule r;
    size_t i = 0;
    // Prefixes may come in any order and repeat, with the last one winning; the first word that is
    // not a prefix is taken as WHEN. A non-numeric value yields 0 through atoi.
    for (; i < w.size(); ++i) {
      if (w[i].rfind("procid=", 0) == 0) {
        r.procid = atoi(w[i].c_str() + 7);
      } else if (w[i].rfind("prog=", 0) == 0) {
        r.program = w[i].substr(5);
      } else if (w[i].rfind("times=", 0) == 0) {
        r.times = atoi(w[i].c_str() + 6);
      } else if (w[i].rfind("match=", 0) == 0) {
        const auto colon = w[i].find(':');
        // For "match=3:0A0B", atoi stops at the colon, so match_at is 3 and the hex after the
        // colon becomes the bytes.
        r.match_at = atoi(w[i].c_str() + 6);
        if (colon == std::string::npos || r.match_at < 0 || !msgtext::parse_hex(w[i].substr(colon + 1), &r.match) ||
            r.match.empty()) {
          *err = path + ":" + std::to_string(nr) + ": match=N:HEX expected";
          return false;
        }
      } else {
        break;
      }
    }
    // At least a WHEN and an ACTION word must follow the prefixes.
    if (i + 1 >= w.size()) {
      *err = path + ":" + std::to_string(nr) + ": WHEN and ACTION expected";
      return false;
    }
    const std::string &when = w[i];
    if (when == "start") {
      r.when = When::Start;
    } else if (when == "launch") {
      r.when = When::Launch;
    } else if (when.rfind("after=", 0) == 0) {
      r.when = When::After;
      // strtol with base 0 also accepts "0x" hex, so "after=0x10" waits 16 ms.
      r.ms = strtol(when.c_str() + 6, nullptr, 0);
    } else if (when.rfind("carrier-down=", 0) == 0 || when.rfind("carrier-up=", 0) == 0) {
      r.when = when.rfind("carrier-down=", 0) == 0 ? When::CarrierDown : When::CarrierUp;
      r.iface = when.substr(when.find('=') + 1);
    } else if (when.rfind("on=", 0) == 0 || when.rfind("then=", 0) == 0) {
      // The first letter tells "on=" from "then="; the id comes from the text before any '/', and
      // the event stays -1 without one.
      r.when = when[0] == 'o' ? When::On : When::Then;
      const std::string spec = when.substr(when.find('=') + 1);
      const auto slash = spec.find('/');
      r.id = msgtext::parse_type(spec.substr(0, slash));
      if (slash != std::string::npos) r.event = atoi(spec.c_str() + slash + 1);
      if (r.id < 0) {
        *err = path + ":" + std::to_string(nr) + ": unknown message " + spec;
        return false;
      }
    } else {
      *err = path + ":" + std::to_string(nr) + ": unknown WHEN " + when;
      return false;
    }
    r.action = w[i + 1];
    r.words.assign(w.begin() + static_cast<long>(i) + 2, w.end());
    // Rules for another queue or program are skipped only here, after their syntax has been
    // checked.
    if ((r.procid >= 0 && r.procid != procid) || (!r.program.empty() && r.program != program)) continue;
    rules->push_back(r);
  }
  return true;
}

}  // namespace hwstub
