// The appliance configuration document: a registry of named values and keys, written as XML.
#pragma once

#include <string>
#include <vector>

namespace appliance_config {

// One value; written as <value name=".." type="..">"text"</value>, the text in double quotes.
struct registryValue {
  std::string name = {};
  std::string type = {};  // "TString" or "Tdword"
  std::string value = {};
};

// A key that holds values.
struct registryKey {
  std::string name = {};
  std::vector<registryValue> values = {};
};

// The key that holds the initial settings keys.
struct initialSettings {
  std::string name = {};
  std::vector<registryKey> keys = {};
};

// The document's root: its values, then the initial settings.
struct registryEntry {
  std::string name = {};
  std::vector<registryValue> values = {};
  initialSettings initial_settings = {};
};

// The document as text: no XML declaration, two blanks of indentation per level, one element
// per line, text and attribute values escaped with EscapeXML, no line feed after the root's end
// tag. An element with neither children nor text is written as a start tag directly followed
// by its end tag.
std::string MarshalIndent(const registryEntry& entry);

}  // namespace appliance_config
