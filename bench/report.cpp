// bench-report: turns the raw measurements of scripts/bench.sh into one table (stdout)
// and one JSON file. Every figure is set against a baseline measured side by side;
// goals are shown, never enforced.
//
//   bench-report --json OUT [--mode NAME] [--extract-big FILE --big-label TEXT --chunks-big N]
//                [--extract-small FILE --small-label TEXT --chunks-small N] [--memory FILE]
//                [--paint FILE] [--bytesum FILE] [--pack FILE] [--stub-size BYTES]
//                [--compress FILE] [--extract-corpus FILE] [--extract-pe FILE --pe-label TEXT]
//                [--memory-compressed FILE] [--inflating-stub-size BYTES] [--end FILE]
//                [--console FILE --console-lines N --console-lines-expected N]
//                [--display TEXT] [--managed VALUE]
//
// Inputs:
//   timed files: bench-timer output,
//     "<label> <round> <us> <exit> <left> <ws> <pf> <threads> <tail us>", the last four optional
//   extract-big and extract-small: labels "windowed", "console" (the same data packed with
//     --console) and "baseline" (the floor)
//   extract-corpus and extract-pe: labels "compressed", "stored", "compressed-console",
//     "stored-console" and "baseline"
//   memory and memory-compressed: labels "stub", "empty" (no thread of its own), "empty-1"
//     (one), and in memory "baseline"; the stub is set against the empty program that ran
//     as many threads as it did
//   end: labels "leave" (the program leaves one file in its folder, which stays: one entry
//     left) and "nothing", with tails
//   paint file: key=value lines of bench-paint (paint_us, pump_us, cycles)
//   bytesum file: "<benchmark name> <bytes per second>" lines of bench-bytesum
//   pack file: "<label> <round> <us>", labels "runpack" and "cat"
//   compress file: key=value lines of bench-compress
//   display, managed: the display the programs ran on and the prefix's Managed setting,
//     which must be N (Wine's window-manager wait off)
//
// Exit status: 0 when the measurements are complete and every run did its job (exit code
// 0, nothing left in the temp folder), 1 otherwise (the table is printed all the same),
// 2 for a bad command line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TimedRun {
  std::string label;
  int round = 0;
  double us = 0;
  unsigned long exitCode = 0;
  long left = 0;
  double peakWs = 0, peakPf = 0;
  double threads = 0;
  double tailUs = -1;  // program exit to the run's end; -1 unmarked
};

// One line of the table and one figure of the JSON. The strings are what is shown, already rounded
// and with their units; the optional numbers carry the same figure for the JSON, where an empty
// one becomes null. The unit tells how the values are to be read, since ratioValue may also hold a
// difference in KiB.
struct Row {
  std::string id;  // stable key for the JSON
  std::string figure, stub, baseline, ratio, goal;
  // Main also empties this in every row when the mode is not "full".
  std::optional<bool> met;  // empty: no goal
  std::string unit;
  std::optional<double> stubValue, baselineValue, ratioValue;
};

// Shared by the readers, the checks and main. An entry does not stop the report, but it makes
// "complete" false in the JSON and the exit status 1, so whatever adds one has to run before Json
// is called.
std::vector<std::string> problems;

// Takes its own copy because it sorts. An even count gives the mean of the two middle values: 4,
// 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. No values give NAN, which passes through later
// divisions and ends up as "-" in the table and null in the JSON.
double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// NAN stands for a figure that could not be measured and is shown as a dash, the same mark the
// table uses for a column that does not apply.
std::string Fixed(double value, int digits) {
  if (std::isnan(value)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and get caught
  // by the test for control bytes below 0x20.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// JSON has no way to write NAN or infinity, so both become null, as does an empty value. Others
// keep six significant digits; the rows also carry their display text for the exact figure shown.
std::string JsonNumber(std::optional<double> v) {
  if (!v || std::isnan(*v) || std::isinf(*v)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", *v);
  return text;
}

std::vector<TimedRun> ReadTimed(const std::string& file, const std::string& what) {
  std::vector<TimedRun> runs;
  std::ifstream in(file);
  if (!in) {
    problems.push_back(what + ": cannot read " + file);
    return runs;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TimedRun r;
    if (!(fields >> r.label >> r.round >> r.us)) continue;
    fields >> r.exitCode >> r.left >> r.peakWs >> r.peakPf >> r.threads >> r.tailUs;
    runs.push_back(r);
  }
  return runs;
}

// The member pointer chooses which measurement to collect, so the same code serves times, peak
// working set and peak pagefile use. The order of the file is kept, and an unknown label gives an
// empty list.
std::vector<double> Values(const std::vector<TimedRun>& runs, const std::string& label,
                           double TimedRun::*field) {
  std::vector<double> v;
  for (const auto& r : runs)
    if (r.label == label) v.push_back(r.*field);
  return v;
}

// Checks that every run ended as it should (exit code 0, and as many entries left in the
// temp folder as leftExpected holds for its label, none otherwise) and that every label
// ran the same rounds.
void CheckRuns(const std::vector<TimedRun>& runs, const std::vector<std::string>& labels, const std::string& what,
               const std::map<std::string, long>& leftExpected = {}) {
  if (runs.empty()) {
    problems.push_back(what + ": no runs recorded");
    return;
  }
  for (const auto& r : runs) {
    char text[160];
    if (r.exitCode != 0) {
      std::snprintf(text, sizeof text, "%s: %s round %d exited with 0x%08lX", what.c_str(), r.label.c_str(),
                    r.round, r.exitCode);
      problems.push_back(text);
    }
    const auto expected = leftExpected.find(r.label);
    const long left = expected == leftExpected.end() ? 0 : expected->second;
    if (r.left != left) {
      std::snprintf(text, sizeof text, "%s: %s round %d left %ld entries in the temp folder, not %ld", what.c_str(),
                    r.label.c_str(), r.round, r.left, left);
      problems.push_back(text);
    }
  }
  const std::size_t rounds = Values(runs, labels.front(), &TimedRun::us).size();
  for (const auto& label : labels)
    if (rounds == 0 || Values(runs, label, &TimedRun::us).size() != rounds) {
      problems.push_back(what + ": " + label + " did not run the same rounds as " + labels.front());
      break;
    }
}

// The ratios a/b of the runs of the same round, of field (the time unless told).
std::vector<double> PairRatios(const std::vector<TimedRun>& runs, const std::string& a, const std::string& b,
                               double TimedRun::*field = &TimedRun::us) {
  std::map<int, double> first, second;
  for (const auto& r : runs) {
    if (r.label == a) first[r.round] = r.*field;
    if (r.label == b) second[r.round] = r.*field;
  }
  std::vector<double> ratios;
  for (const auto& [round, value] : first) {
    auto it = second.find(round);
    if (it != second.end() && it->second > 0) ratios.push_back(value / it->second);
  }
  return ratios;
}

double MedianPairRatio(const std::vector<TimedRun>& runs, const std::string& a, const std::string& b) {
  return Median(PairRatios(runs, a, b));
}

// A ratio with its spread over the rounds: "1.234 (1.198-1.301)".
std::string RatioWithSpread(const std::vector<double>& ratios) {
  const double median = Median(ratios);
  if (ratios.size() < 2) return Fixed(median, 3);
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  return Fixed(median, 3) + " (" + Fixed(*low, 2) + "-" + Fixed(*high, 2) + ")";
}

// Two programs timed in alternating rounds: their medians in ms and the median pair ratio.
struct Compared {
  double a = NAN, b = NAN, ratio = NAN;
  std::size_t rounds = 0;
};

Compared CompareRuns(const std::string& file, const std::string& a, const std::string& b, const std::string& what,
                     std::vector<TimedRun>& samples) {
  samples = ReadTimed(file, what);
  CheckRuns(samples, {a, b}, what);
  return {Median(Values(samples, a, &TimedRun::us)) / 1000, Median(Values(samples, b, &TimedRun::us)) / 1000,
          MedianPairRatio(samples, a, b), Values(samples, a, &TimedRun::us).size()};
}

// Splits at the first equals sign, so a value may contain more of them. Lines without one are
// ignored, and a repeated key keeps its last value. Nothing is trimmed.
std::map<std::string, std::string> ReadKeyValues(const std::string& file, const std::string& what) {
  std::map<std::string, std::string> kv;
  std::ifstream in(file);
  if (!in) {
    problems.push_back(what + ": cannot read " + file);
    return kv;
  }
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Builds the whole document as text from what main has gathered. It reads the global problems list
// for "complete", so it must come after the last check. Facts and samples are ordered maps, which
// keeps their order the same from one report to the next.
std::string Json(const std::string& mode, const std::vector<Row>& rows,
                 const std::map<std::string, std::vector<TimedRun>>& samples,
                 const std::map<std::string, std::string>& facts) {
  std::string out = "{\n  \"mode\": " + JsonString(mode) + ",\n  \"complete\": " +
                    (problems.empty() ? "true" : "false") + ",\n  \"problems\": [";
  for (std::size_t i = 0; i < problems.size(); ++i) out += (i ? ", " : "") + JsonString(problems[i]);
  out += "],\n  \"figures\": [\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // Some figures start with two spaces to indent them under the row above in the table; the JSON
    // gets the name without them. The search relies on each figure having at least one character
    // that is not a space. A goal of "-" becomes null.
    out += "    {\"id\": " + JsonString(r.id) + ", \"figure\": " + JsonString(r.figure.substr(r.figure.find_first_not_of(' '))) + ", \"unit\": " + JsonString(r.unit) +
           ", \"stub\": " + JsonNumber(r.stubValue) + ", \"baseline\": " + JsonNumber(r.baselineValue) +
           ", \"ratio\": " + JsonNumber(r.ratioValue) + ", \"goal\": " + (r.goal == "-" ? "null" : JsonString(r.goal)) +
           ", \"met\": " + (r.met ? (*r.met ? "true" : "false") : "null") + ", \"text\": {\"stub\": " +
           JsonString(r.stub) + ", \"baseline\": " + JsonString(r.baseline) + ", \"ratio\": " + JsonString(r.ratio) +
           "}}" + (i + 1 < rows.size() ? "," : "") + "\n";
  }
  out += "  ],\n  \"facts\": {";
  bool first = true;
  for (const auto& [k, v] : facts) {
    out += std::string(first ? "" : ", ") + JsonString(k) + ": " + JsonString(v);
    first = false;
  }
  out += "},\n  \"samples\": {\n";
  std::size_t n = 0;
  for (const auto& [name, runs] : samples) {
    out += "    " + JsonString(name) + ": [";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const auto& r = runs[i];
      // The conversion to std::string is needed because two character literals cannot be joined
      // with a plus sign.
      out += std::string(i ? ", " : "") + "{\"label\": " + JsonString(r.label) + ", \"round\": " +
             std::to_string(r.round) + ", \"ms\": " + JsonNumber(r.us / 1000) +
             ", \"exit\": " + std::to_string(r.exitCode) + ", \"left\": " + std::to_string(r.left);
      // Files without memory columns leave both peaks at 0, and then the keys are omitted instead
      // of reporting a peak of 0 bytes.
      if (r.peakWs > 0 || r.peakPf > 0)
        out += ", \"peakWorkingSet\": " + JsonNumber(r.peakWs) + ", \"peakPagefile\": " + JsonNumber(r.peakPf);
      out += "}";
    }
    out += std::string("]") + (++n < samples.size() ? "," : "") + "\n";
  }
  out += "  }\n}\n";
  return out;
}

// Works in two passes: it first turns the rows into cells and finds the widest of each column,
// then prints. Widths are counted in bytes, so text in the cells is expected to be plain ASCII for
// the columns to line up.
void PrintTable(const std::vector<Row>& rows) {
  const char* headers[] = {"Figure", "Stub", "Baseline", "Ratio", "Goal", "Met?"};
  std::vector<std::vector<std::string>> cells;
  for (const Row& r : rows)
    cells.push_back({r.figure, r.stub, r.baseline, r.ratio, r.goal, r.met ? (*r.met ? "yes" : "NO") : "-"});
  std::size_t width[6];
  for (int c = 0; c < 6; ++c) {
    // Starting from the header's width and growing with each cell guarantees that no cell is wider
    // than its column. The padding below subtracts these unsigned sizes and would wrap to a huge
    // number otherwise.
    width[c] = std::string(headers[c]).size();
    for (const auto& row : cells) width[c] = std::max(width[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string>& row) {
    std::string out;
    for (int c = 0; c < 6; ++c) {
      std::string cell = row[c];
      // The figure names are aligned left, the remaining columns right, so that numbers end at the
      // same place.
      if (c == 0)
        cell += std::string(width[c] - cell.size(), ' ');
      else
        cell = std::string(width[c] - cell.size(), ' ') + cell;
      out += (c ? "  " : "") + cell;
    }
    std::cout << out << "\n";
  };
  line({headers[0], headers[1], headers[2], headers[3], headers[4], headers[5]});
  // Six columns have five gaps of two spaces, which makes 10; adding the column widths gives the
  // length of the rule.
  std::size_t total = 10;
  for (auto w : width) total += w;
  std::cout << std::string(total, '-') << "\n";
  for (const auto& row : cells) line(row);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::cerr << "bench-report: bad argument " << key << "\n";
      return 2;
    }
    opt[key.substr(2)] = argv[++i];
  }
  if (!opt.count("json")) {
    std::cerr << "bench-report: --json OUT is required\n";
    return 2;
  }
  auto get = [&](const std::string& k, const std::string& fallback = "") {
    auto it = opt.find(k);
    return it == opt.end() ? fallback : it->second;
  };
  const std::string mode = get("mode", "full");
  std::vector<Row> rows;
  std::map<std::string, std::vector<TimedRun>> samples;
  std::map<std::string, std::string> facts;
  facts["mode"] = mode;

  // Extraction under Wine, and the painting share of it.
  std::optional<double> paintMs;  // one refresh, without the pump both programs do
  std::string paintText;
  if (opt.count("paint")) {
    auto kv = ReadKeyValues(get("paint"), "painting");
    if (kv.count("paint_us") && kv.count("pump_us")) {
      const double paint = std::atof(kv["paint_us"].c_str()), pump = std::atof(kv["pump_us"].c_str());
      paintMs = std::max(0.0, paint - pump) / 1000;
      facts["paint_cycle_us"] = kv["paint_us"];
      facts["pump_us"] = kv["pump_us"];
      facts["paint_cycles"] = kv["cycles"];
      facts["paint_batches"] = kv["batches"];
    } else {
      problems.push_back("painting: paint_us or pump_us missing");
    }
  }
  // A row of a figure against its reference; the figures in ms with one decimal, in bytes
  // and KiB whole.
  auto simpleRow = [&rows](const std::string& id, const std::string& figure, const std::string& unit, double stub,
                           std::optional<double> base, double ratio, const std::string& ratioText,
                           const std::string& goal, std::optional<bool> met) {
    Row r;
    r.id = id;
    r.figure = figure;
    r.unit = unit;
    r.stub = Fixed(stub, unit == "bytes" || unit == "KiB" ? 0 : 1);
    r.baseline = base ? Fixed(*base, unit == "bytes" || unit == "KiB" ? 0 : 1) : "-";
    r.ratio = ratioText;
    r.goal = goal;
    r.met = met;
    r.stubValue = stub;
    r.baselineValue = base;
    r.ratioValue = ratio;
    rows.push_back(r);
  };
  // One row of two programs timed in the same rounds: medians in ms, and the median of
  // each round's ratio with its spread; a goal as an upper bound of that ratio.
  auto pairRow = [&simpleRow](const std::string& id, const std::string& figure, const std::vector<TimedRun>& runs,
                              const std::string& a, const std::string& b, std::optional<double> goal) {
    const std::vector<double> ratios = PairRatios(runs, a, b);
    const double ratio = Median(ratios);
    simpleRow(id, figure, "ms", Median(Values(runs, a, &TimedRun::us)) / 1000,
              Median(Values(runs, b, &TimedRun::us)) / 1000, ratio, RatioWithSpread(ratios),
              goal ? "<= " + Fixed(*goal, 2) : "-", goal ? std::optional<bool>(ratio <= *goal) : std::nullopt);
  };
  // Goals of the windowed and the console stub against the floor.
  const std::map<std::string, std::pair<double, double>> floorGoals = {{"big", {1.5, 1.05}}, {"small", {1.4, 1.15}}};
  for (const std::string set : {"big", "small"}) {
    if (!opt.count("extract-" + set)) continue;
    const std::string label = get(set + "-label", set), what = "extraction " + label;
    auto runs = ReadTimed(get("extract-" + set), what);
    CheckRuns(runs, {"windowed", "console", "baseline"}, what);
    samples["extract_" + set] = runs;
    const double stub = Median(Values(runs, "windowed", &TimedRun::us)) / 1000;
    facts["rounds_extract_" + set] = std::to_string(Values(runs, "windowed", &TimedRun::us).size());
    const auto [windowedGoal, consoleGoal] = floorGoals.at(set);
    pairRow("extract_" + set, "Extraction under Wine, " + label + ", windowed vs floor (ms)", runs, "windowed",
            "baseline", windowedGoal);
    pairRow("extract_" + set + "_console", "  --console vs floor (ms)", runs, "console", "baseline", consoleGoal);
    pairRow("extract_" + set + "_windowed_vs_console", "  windowed vs --console (ms)", runs, "windowed", "console",
            std::nullopt);
    const long chunks = std::atol(get("chunks-" + set, "0").c_str());
    if (paintMs && chunks > 0) {
      Row p;
      const double estimate = *paintMs * double(chunks);
      p.id = "paint_share_" + set;
      p.figure = "  windowed, of it painting, est. " + std::to_string(chunks) + " x " + Fixed(*paintMs, 3) + " ms (ms, share)";
      p.unit = "ms";
      p.stub = Fixed(estimate, 1);
      p.baseline = "-";
      p.ratio = Fixed(100 * estimate / stub, 1) + " %";
      p.goal = "-";
      p.stubValue = estimate;
      p.ratioValue = estimate / stub;
      rows.push_back(p);
      facts["chunks_" + set] = std::to_string(chunks);
    }
  }

  // ByteSum on the host.
  if (opt.count("bytesum")) {
    std::map<std::string, std::vector<double>> rates;
    std::ifstream in(get("bytesum"));
    if (!in) problems.push_back("ByteSum: cannot read " + get("bytesum"));
    std::string name;
    double rate;
    while (in >> name >> rate) rates[name].push_back(rate);
    for (const auto& [arg, text] : std::vector<std::pair<std::string, std::string>>{
             {"524288", "512 KiB, cached"}, {"67108864", "64 MiB"}}) {
      const std::string id = arg == "524288" ? "bytesum_chunk" : "bytesum_64mib";
      auto sum = rates.find("BM_ByteSum/" + arg), plain = rates.find("BM_PlainRead/" + arg);
      if (sum == rates.end() || plain == rates.end()) {
        problems.push_back("ByteSum: no result for " + arg + " bytes");
        continue;
      }
      const double s = Median(sum->second) / 1e9, p = Median(plain->second) / 1e9;
      Row r;
      r.id = id;
      r.figure = "ByteSum vs plain read, " + text + " (GB/s)";
      r.unit = "GB/s";
      r.stub = Fixed(s, 2);
      r.baseline = Fixed(p, 2);
      r.ratio = Fixed(s / p, 3);
      r.goal = ">= 0.8";
      r.met = s / p >= 0.8;
      r.stubValue = s;
      r.baselineValue = p;
      r.ratioValue = s / p;
      rows.push_back(r);
    }
  }

  // The stub's size.
  if (opt.count("stub-size")) {
    const double size = std::atof(get("stub-size").c_str());
    Row r;
    r.id = "stub_size";
    r.figure = "Stub size (bytes)";
    r.unit = "bytes";
    r.stub = Fixed(size, 0);
    r.baseline = "-";
    r.ratio = "-";
    r.goal = "<= 14336";
    r.met = size <= 14336;
    r.stubValue = size;
    rows.push_back(r);
  }

  // Peak memory while extracting: the stub's own, against the empty program that ran as
  // many threads as the stub (the threads counted while polling; without a count, the
  // empty program without threads), and raw, against the one without.
  auto memoryRows = [&](const std::string& option, const std::string& id, const std::string& stubName,
                        const std::string& what) {
    auto runs = ReadTimed(get(option), what);
    std::vector<std::string> labels = {"stub", "empty", "empty-1"};
    if (!Values(runs, "baseline", &TimedRun::us).empty()) labels.push_back("baseline");
    CheckRuns(runs, labels, what);
    samples[id] = runs;
    facts["rounds_" + id] = std::to_string(Values(runs, "stub", &TimedRun::us).size());
    const double stubThreads = Median(Values(runs, "stub", &TimedRun::threads));
    const double emptyThreads = Median(Values(runs, "empty", &TimedRun::threads));
    const long extra = stubThreads > 0 && emptyThreads > 0 ? std::lround(stubThreads - emptyThreads) : 0;
    const std::string matched = extra == 0 ? "empty" : "empty-" + std::to_string(extra);
    if (Values(runs, matched, &TimedRun::us).empty()) {
      problems.push_back(what + ": the stub ran " + std::to_string(extra) +
                         " threads of its own, and no empty program ran as many");
      return;
    }
    facts[id + "_threads"] = Fixed(stubThreads, 0) + " (empty program " + Fixed(emptyThreads, 0) + ")";
    const std::string threadsText = extra == 1 ? "1 thread" : std::to_string(extra) + " threads";
    for (const auto& [field, text] : std::vector<std::pair<double TimedRun::*, std::string>>{
             {&TimedRun::peakWs, "peak working set"}, {&TimedRun::peakPf, "peak pagefile usage"}}) {
      const bool ws = field == &TimedRun::peakWs;
      const std::string rowId = id == "memory" ? (ws ? "peak_working_set" : "peak_pagefile")
                                               : (ws ? "peak_working_set_inflating" : "peak_pagefile_inflating");
      const double stub = Median(Values(runs, "stub", field)) / 1024;
      const double empty = Median(Values(runs, matched, field)) / 1024;
      const double bare = Median(Values(runs, "empty", field)) / 1024;
      if (!(stub > 0) || !(empty > 0)) problems.push_back(what + ": no " + text + " measured");
      // A peak against an empty program's, the difference in place of a ratio.
      auto kibRow = [&simpleRow](const std::string& rowId, const std::string& figure, double value,
                                 double reference, bool goal) {
        simpleRow(rowId, figure, "KiB", value, reference, value - reference,
                  (value >= reference ? "+" : "") + Fixed(value - reference, 0) + " KiB",
                  goal ? "<= +2048 KiB" : "-", goal ? std::optional<bool>(value - reference <= 2048) : std::nullopt);
      };
      kibRow(rowId, (ws ? "" : "  ") + stubName + " " + text + " vs empty program + " + threadsText + " (KiB)", stub,
             empty, ws);
      if (ws) kibRow(rowId + "_raw", "  raw, vs empty program without threads (KiB)", stub, bare, false);
      // The baseline extractor, for scale: what copying and starting a program costs anyway.
      const double base = Median(Values(runs, "baseline", field)) / 1024;
      if (base > 0)
        kibRow(rowId + "_baseline", "  baseline extractor, same measure, vs empty program without threads (KiB)", base,
               bare, false);
    }
  };
  if (opt.count("memory")) memoryRows("memory", "memory", "Stub", "memory");

  // Console start-up: the console distributable against the least launcher of the same
  // tool, and against the tool started directly.
  if (opt.count("console")) {
    auto runs = ReadTimed(get("console"), "console start-up");
    CheckRuns(runs, {"stub", "launcher", "direct"}, "console start-up");
    samples["console"] = runs;
    facts["rounds_console"] = std::to_string(Values(runs, "stub", &TimedRun::us).size());
    const std::string expected = get("console-lines-expected"), got = get("console-lines", "?");
    if (got != expected)
      problems.push_back("console start-up: the tool's version line came out " + got + " times, not " + expected +
                         ": the standard output did not reach every start");
    const double stub = Median(Values(runs, "stub", &TimedRun::us)) / 1000;
    for (const auto& [label, text] : std::vector<std::pair<std::string, std::string>>{
             {"launcher", "least launcher"}, {"direct", "direct start"}}) {
      const double base = Median(Values(runs, label, &TimedRun::us)) / 1000;
      const double ratio = MedianPairRatio(runs, "stub", label);
      Row r;
      r.id = "console_start_" + label;
      r.figure = label == "launcher" ? "Console start-up, 100 KiB tool, vs " + text + " (ms)"
                                     : "  same, vs " + text + " (ms)";
      r.unit = "ms";
      r.stub = Fixed(stub, 2);
      r.baseline = Fixed(base, 2);
      r.ratio = Fixed(ratio, 3);
      r.goal = label == "launcher" ? "<= 1.3" : "-";
      if (label == "launcher") r.met = ratio <= 1.3;
      r.stubValue = stub;
      r.baselineValue = base;
      r.ratioValue = ratio;
      rows.push_back(r);
    }
  }

  // runpack build against cat of the same files.
  if (opt.count("pack")) {
    const Compared c = CompareRuns(get("pack"), "runpack", "cat", "packing", samples["pack"]);
    const double a = c.a, b = c.b, ratio = c.ratio;
    Row r;
    r.id = "pack";
    r.figure = "runpack build vs cat, " + get("big-label", "big set") + " (ms)";
    facts["rounds_pack"] = std::to_string(c.rounds);
    r.unit = "ms";
    r.stub = Fixed(a, 1);
    r.baseline = Fixed(b, 1);
    r.ratio = Fixed(ratio, 3);
    r.goal = "<= 1.1";
    r.met = ratio <= 1.1;
    r.stubValue = a;
    r.baselineValue = b;
    r.ratioValue = ratio;
    rows.push_back(r);
  }

  // --compress: sizes, the packer's scaling, extraction and the inflating stub.
  if (opt.count("compress")) {
    auto kv = ReadKeyValues(get("compress"), "compression");
    auto number = [&kv](const std::string& k) { return kv.count(k) ? std::atof(kv[k].c_str()) : NAN; };
    const double stored = number("stored_bytes"), compressed = number("compressed_bytes");
    const double payload = number("compressed_payload_bytes"), perFile = number("per_file_deflate_bytes");
    const double one = number("one_us") / 1000, all = number("all_us") / 1000, threads = number("threads_all");
    const double speedup = number("pair_ratio");
    if (std::isnan(stored) || std::isnan(compressed) || std::isnan(speedup))
      problems.push_back("compression: a figure is missing");
    facts["corpus_bytes"] = kv["input_bytes"];
    facts["corpus_files"] = kv["files"];
    facts["threads_all"] = kv["threads_all"];
    facts["stored_compress_us"] = kv["stored_us"];
    simpleRow("compressed_size", "Compressed distributable vs stored, corpus (bytes)", "bytes", compressed, stored,
              compressed / stored, Fixed(100 * compressed / stored, 1) + " %", "<= 40 %",
              compressed / stored <= 0.40);
    simpleRow("compressed_vs_per_file", "  its payload vs each file deflated on its own (bytes)", "bytes", payload,
              perFile, payload / perFile, Fixed(payload / perFile, 3), "<= 1.04", payload / perFile <= 1.04);
    simpleRow("compress_speedup", "runpack --compress, " + kv["threads_all"] + " threads vs one (ms)", "ms", all, one,
              speedup, Fixed(speedup, 2) + " x", "-", std::nullopt);
    simpleRow("compress_scaling", "  of linear scaling", "share", speedup / threads, std::nullopt, speedup / threads,
              Fixed(100 * speedup / threads, 1) + " %", ">= 70 %", speedup / threads >= 0.70);
  }
  // Compressed against stored extraction, each personality, and each against the floor.
  for (const auto& [set, goal] : std::vector<std::pair<std::string, double>>{{"corpus", 1.15}, {"pe", 1.3}}) {
    if (!opt.count("extract-" + set)) continue;
    const std::string label = set == "corpus" ? "corpus" : get("pe-label", "PE folder"),
                      what = "compressed extraction, " + label;
    auto runs = ReadTimed(get("extract-" + set), what);
    CheckRuns(runs, {"compressed", "stored", "compressed-console", "stored-console", "baseline"}, what);
    samples["extract_" + set] = runs;
    facts["rounds_extract_" + set] = std::to_string(Values(runs, "compressed", &TimedRun::us).size());
    const std::string id = "extract_" + set + "_";
    pairRow(id + "compressed", "Extraction under Wine, " + label + ", compressed vs stored, windowed (ms)", runs,
            "compressed", "stored", goal);
    pairRow(id + "compressed_console", "  compressed vs stored, --console (ms)", runs, "compressed-console",
            "stored-console", goal);
    pairRow(id + "compressed_floor", "  compressed windowed vs floor (ms)", runs, "compressed", "baseline",
            std::nullopt);
    pairRow(id + "compressed_console_floor", "  compressed --console vs floor (ms)", runs, "compressed-console",
            "baseline", std::nullopt);
    pairRow(id + "stored_floor", "  stored windowed vs floor (ms)", runs, "stored", "baseline", std::nullopt);
    pairRow(id + "stored_console_floor", "  stored --console vs floor (ms)", runs, "stored-console", "baseline",
            std::nullopt);
    pairRow(id + "compressed_windowed_vs_console", "  compressed, windowed vs --console (ms)", runs, "compressed",
            "compressed-console", std::nullopt);
    pairRow(id + "stored_windowed_vs_console", "  stored, windowed vs --console (ms)", runs, "stored",
            "stored-console", std::nullopt);
  }
  if (opt.count("inflating-stub-size")) {
    const double size = std::atof(get("inflating-stub-size").c_str());
    simpleRow("inflating_stub_size", "Inflating stub size (bytes)", "bytes", size, std::nullopt, NAN, "-",
              "<= 24576", size <= 24576);
  }
  if (opt.count("memory-compressed"))
    memoryRows("memory-compressed", "memory_compressed", "Inflating stub", "inflating memory");

  // The end of a run: a program that leaves one file in its folder (the folder stays, with
  // it) against one that leaves nothing, from the program's exit to the stub's.
  if (opt.count("end")) {
    auto runs = ReadTimed(get("end"), "run's end");
    CheckRuns(runs, {"leave", "nothing"}, "run's end", {{"leave", 1}});
    samples["end"] = runs;
    facts["rounds_end"] = std::to_string(Values(runs, "leave", &TimedRun::us).size());
    for (const auto& r : runs)
      if (r.tailUs < 0) {
        problems.push_back("run's end: " + r.label + " round " + std::to_string(r.round) + " left no exit mark");
        break;
      }
    // Each round's difference, and the median of them with their spread.
    auto differences = [&runs](double TimedRun::*field) {
      std::map<int, double> leave, nothing;
      for (const auto& r : runs) (r.label == "leave" ? leave : nothing)[r.round] = r.*field / 1000;
      std::vector<double> d;
      for (const auto& [round, ms] : leave)
        if (nothing.count(round)) d.push_back(ms - nothing[round]);
      return d;
    };
    for (const auto& [field, figure] : std::vector<std::pair<double TimedRun::*, std::string>>{
             {&TimedRun::tailUs, "Run's end, program leaves a file vs nothing, its exit to the stub's (ms)"},
             {&TimedRun::us, "  the whole run, same two (ms)"}}) {
      const std::vector<double> d = differences(field);
      const double leave = Median(Values(runs, "leave", field)) / 1000;
      const double nothing = Median(Values(runs, "nothing", field)) / 1000;
      const double median = Median(d);
      std::string text = (median >= 0 ? "+" : "") + Fixed(median, 1) + " ms";
      if (d.size() > 1) {
        const auto [low, high] = std::minmax_element(d.begin(), d.end());
        text += " (" + Fixed(*low, 0) + " to " + Fixed(*high, 0) + ")";
      }
      const bool tail = field == &TimedRun::tailUs;
      simpleRow(tail ? "end_tail" : "end_run", figure, "ms", leave, nothing, median, text,
                tail ? "<= +50 ms" : "-", tail ? std::optional<bool>(median <= 50) : std::nullopt);
    }
  }

  if (opt.count("managed") && get("managed") != "N")
    problems.push_back("the Wine prefix has Managed=" + get("managed") +
                       ", not N: closing a window waits for the window manager");
  facts["display"] = get("display", "?");
  facts["managed"] = get("managed", "?");

  // Smoke sizes and single rounds say nothing about the goals.
  if (mode != "full")
    for (Row& r : rows) r.met.reset();
  PrintTable(rows);
  if (mode != "full") std::cout << "\n" << mode << " mode: tiny sizes and one round; no goal is judged.\n";
  auto fact = [&](const std::string& k) { return facts.count(k) ? facts[k] : std::string("?"); };
  std::cout << "\nTimes are medians of alternating runs (extraction " << fact("rounds_extract_big") << ", "
            << fact("rounds_extract_small") << ", " << fact("rounds_extract_corpus") << " and "
            << fact("rounds_extract_pe") << " rounds, packing " << fact("rounds_pack") << ");\n"
            << "a ratio is the median of the ratios of the two runs of each round, with their spread.\n"
            << "Under Wine on display " << fact("display") << " (Xvfb), the window manager's wait off (Managed="
            << fact("managed") << ").\n"
            << "Extraction: start to exit under Wine, each set packed windowed and with --console; the floor is\n"
            << "bench-baseline.exe copying the same bytes into the same files with the same chunks and window,\n"
            << "without archive logic.\n"
            << "Painting: one bar repaint measured under Wine with the stub's calls (median of "
            << fact("paint_batches") << " batches of " << fact("paint_cycles") << ": " << fact("paint_cycle_us")
            << " us a cycle,\n"
            << "less " << fact("pump_us") << " us for the pump alone that both programs do) times the chunks copied.\n"
            << "Memory: the stored stub extracting " << get("big-label", "the big set")
            << ", the inflating one the corpus, against bench-empty.exe\n"
            << "starting as many threads as the stub ran (threads counted: stored " << fact("memory_threads")
            << ", inflating " << fact("memory_compressed_threads") << "),\n"
            << "polled under Wine, median of " << fact("rounds_memory") << " rounds.\n"
            << "Run's end: exit_mark.exe packed, leaving settings.ini beside itself or nothing; from the\n"
            << "exit time it notes to the stub's exit, " << fact("rounds_end") << " alternating rounds.\n"
            << "Console start-up: a --console distributable of a 100 KiB tool asked for its version, against\n"
            << "console_launcher.exe (one CreateProcessW with the handles passed on, and a wait) and against the\n"
            << "tool alone, " << fact("rounds_console") << " alternating rounds under Wine.\n";
  const std::string json = Json(mode, rows, samples, facts);
  std::ofstream out(get("json"));
  out << json;
  if (!out) {
    std::cerr << "bench-report: cannot write " << get("json") << "\n";
    return 1;
  }
  std::cout << "Written to " << get("json") << "\n";
  for (const auto& p : problems) std::cerr << "bench-report: " << p << "\n";
  return problems.empty() ? 0 : 1;
}
