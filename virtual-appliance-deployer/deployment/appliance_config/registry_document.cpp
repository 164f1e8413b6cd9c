#include "virtual-appliance-deployer/deployment/appliance_config/registry_document.h"

#include "virtual-appliance-deployer/deployment/appliance_config/xml_escape.h"

namespace appliance_config {

namespace {

class Writer {
 public:
  std::string Done() && { return std::move(out_); }

  // Writes the start tag with its attributes on a new line and goes one level deeper.
  void Open(std::string_view element, std::initializer_list<std::string_view> attrs) {
    Line();
    StartTag(element, attrs);
    ++depth_;
  }

  // Goes one level up and writes the end tag; `had_children` tells whether it needs a line of
  // its own.
  void Close(std::string_view element, bool had_children) {
    --depth_;
    if (had_children) Line();
    EndTag(element);
  }

  void Value(const registryValue& v) {
    Line();
    StartTag("value", {v.name, v.type});
    out_ += EscapeXML("\"" + v.value + "\"");
    EndTag("value");
  }

 private:
  void Line() {
    if (!out_.empty()) out_ += '\n';
    out_.append(2 * static_cast<size_t>(depth_), ' ');
  }

  // Attributes are passed as values only; their names follow from the element.
  void StartTag(std::string_view element, std::initializer_list<std::string_view> attrs) {
    static constexpr std::string_view kNames[] = {"name", "type"};
    out_ += '<';
    out_ += element;
    size_t i = 0;
    for (std::string_view a : attrs) {
      out_ += ' ';
      out_ += kNames[i++];
      out_ += "=\"";
      out_ += EscapeXML(a);
      out_ += '"';
    }
    out_ += '>';
  }

  void EndTag(std::string_view element) {
    out_ += "</";
    out_ += element;
    out_ += '>';
  }

  std::string out_;
  int depth_ = 0;
};

}  // namespace

std::string MarshalIndent(const registryEntry& entry) {
  Writer w;
  w.Open("registry", {entry.name});
  for (const registryValue& v : entry.values) w.Value(v);
  const initialSettings& settings = entry.initial_settings;
  w.Open("key", {settings.name});
  for (const registryKey& k : settings.keys) {
    w.Open("key", {k.name});
    for (const registryValue& v : k.values) w.Value(v);
    w.Close("key", !k.values.empty());
  }
  w.Close("key", !settings.keys.empty());
  w.Close("registry", true);
  return std::move(w).Done();
}

}  // namespace appliance_config
