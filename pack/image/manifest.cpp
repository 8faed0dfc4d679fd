// Manifests: whether the bytes given are a well-formed XML document, and
// the execution level one asks for.
#include "pack/image/resources.h"

#include <algorithm>
#include <set>

#include "pack/packer.h"

namespace runpack::res {

namespace {

// A small checker of XML 1.0 well-formedness: elements nest and match, one
// root, quoted attributes without repeats, references and comments complete.
// It reads UTF-8 and leaves the characters beyond ASCII to the parser of the
// system, which is stricter where it matters.
class XmlChecker {
 public:
  explicit XmlChecker(std::string_view text) : t_(text) {}

  std::string Check() {
    try {
      if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
      if (t_.size() >= 2 && (t_.substr(0, 2) == "\xFF\xFE" || t_.substr(0, 2) == "\xFE\xFF"))
        Fail("it is UTF-16; give the manifest in UTF-8");
      if (At("<?xml")) Skip("?>", "the XML declaration");
      bool rootDone = false;
      for (;;) {
        SkipSpace();
        if (p_ == t_.size()) break;
        if (At("<!--")) Skip("-->", "a comment");
        else if (At("<?")) Skip("?>", "a processing instruction");
        else if (At("<!DOCTYPE") && !rootDone) Doctype();
        else if (At("<") && !rootDone) {
          Element();
          rootDone = true;
        } else Fail(rootDone ? "something follows the root element" : "no root element");
      }
      if (!rootDone) Fail("no root element");
      return "";
    } catch (const std::string& problem) {
      return problem;
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    const std::size_t line = 1 + std::size_t(std::count(t_.begin(), t_.begin() + std::ptrdiff_t(std::min(p_, t_.size())), '\n'));
    throw "line " + std::to_string(line) + ": " + what;
  }
  bool At(std::string_view s) const { return t_.substr(p_, s.size()) == s; }
  void SkipSpace() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\r' || t_[p_] == '\n')) ++p_;
  }
  void Skip(std::string_view end, const char* what) {
    const std::size_t found = t_.find(end, p_ + 1);
    if (found == std::string_view::npos) Fail(std::string(what) + " is not closed");
    p_ = found + end.size();
  }
  static bool NameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || (c & 0x80) != 0;
  }
  static bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
  std::string Name() {
    if (p_ >= t_.size() || !NameStart(t_[p_])) Fail("a name is expected");
    const std::size_t start = p_;
    while (p_ < t_.size() && NameChar(t_[p_])) ++p_;
    return std::string(t_.substr(start, p_ - start));
  }
  void Doctype() {
    int depth = 0;
    for (++p_; p_ < t_.size(); ++p_) {
      if (t_[p_] == '[') ++depth;
      else if (t_[p_] == ']') --depth;
      else if (t_[p_] == '>' && depth == 0) {
        ++p_;
        return;
      }
    }
    Fail("the document type declaration is not closed");
  }
  void Reference() {
    const std::size_t end = t_.find(';', p_);
    if (end == std::string_view::npos || end - p_ > 12) Fail("'&' starts no reference (write &amp;)");
    const std::string_view ref = t_.substr(p_ + 1, end - p_ - 1);
    const bool named = ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos";
    const bool numeric = ref.size() >= 2 && ref[0] == '#' &&
                         std::all_of(ref.begin() + (ref[1] == 'x' ? 2 : 1), ref.end(), [&](char c) {
                           return (c >= '0' && c <= '9') || (ref[1] == 'x' && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
                         }) && ref.size() > (ref[1] == 'x' ? 2u : 1u);
    if (!named && !numeric) Fail("unknown reference &" + std::string(ref) + ";");
    p_ = end + 1;
  }
  // From '<' of a start tag to the end of its element.
  void Element() {
    std::vector<std::string> open;
    for (;;) {
      if (At("</")) {
        p_ += 2;
        const std::string name = Name();
        SkipSpace();
        if (!At(">")) Fail("'>' is expected after </" + name);
        ++p_;
        if (open.empty() || open.back() != name)
          Fail("</" + name + "> closes " + (open.empty() ? std::string("nothing") : "<" + open.back() + ">"));
        open.pop_back();
        if (open.empty()) return;
      } else if (At("<!--")) {
        Skip("-->", "a comment");
      } else if (At("<![CDATA[")) {
        Skip("]]>", "a CDATA section");
      } else if (At("<?")) {
        Skip("?>", "a processing instruction");
      } else if (At("<")) {
        ++p_;
        const std::string name = Name();
        if (StartTagRest(name)) open.push_back(name);
        else if (open.empty()) return;
      } else if (p_ >= t_.size()) {
        Fail("<" + open.back() + "> is not closed");
      } else if (t_[p_] == '&') {
        Reference();
      } else {
        ++p_;
      }
    }
  }
  // The attributes and the end of a start tag; false for an empty element.
  bool StartTagRest(const std::string& element) {
    std::set<std::string> seen;
    for (;;) {
      const std::size_t before = p_;
      SkipSpace();
      if (At("/>")) {
        p_ += 2;
        return false;
      }
      if (At(">")) {
        ++p_;
        return true;
      }
      if (p_ == before) Fail("the tag <" + element + "> is malformed");
      const std::string attribute = Name();
      if (!seen.insert(attribute).second) Fail("attribute " + attribute + " is given twice");
      SkipSpace();
      if (!At("=")) Fail("attribute " + attribute + " has no value");
      ++p_;
      SkipSpace();
      if (p_ >= t_.size() || (t_[p_] != '"' && t_[p_] != '\'')) Fail("the value of " + attribute + " is not quoted");
      const char quote = t_[p_++];
      while (p_ < t_.size() && t_[p_] != quote) {
        if (t_[p_] == '<') Fail("'<' in the value of " + attribute);
        if (t_[p_] == '&') Reference();
        else ++p_;
      }
      if (p_ >= t_.size()) Fail("the value of " + attribute + " is not closed");
      ++p_;
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

std::string XmlProblem(std::string_view text) { return XmlChecker(text).Check(); }

std::string ExecutionLevel(std::string_view manifest) {
  const std::size_t element = manifest.find("requestedExecutionLevel");
  if (element == std::string_view::npos) return "";
  const std::size_t end = manifest.find('>', element);
  const std::string_view tag = manifest.substr(element, end == std::string_view::npos ? std::string_view::npos : end - element);
  for (std::size_t at = tag.find("level"); at != std::string_view::npos; at = tag.find("level", at + 1)) {
    if (at == 0 || (tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n' && tag[at - 1] != '\r')) continue;
    std::size_t p = at + 5;
    while (p < tag.size() && (tag[p] == ' ' || tag[p] == '\t')) ++p;
    if (p >= tag.size() || tag[p] != '=') continue;
    ++p;
    while (p < tag.size() && (tag[p] == ' ' || tag[p] == '\t')) ++p;
    if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) continue;
    const std::size_t close = tag.find(tag[p], p + 1);
    if (close == std::string_view::npos) return "";
    return std::string(tag.substr(p + 1, close - p - 1));
  }
  return "";
}

}  // namespace runpack::res
