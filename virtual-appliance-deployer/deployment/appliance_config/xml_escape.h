// Escaping of text and attribute values in the appliance configuration document.
#pragma once

#include <string>
#include <string_view>

namespace appliance_config {

// `s` with the characters that XML or the document's one-line form cannot hold as they are
// written as character references: " as &#34;, ' as &#39;, & as &amp;, < as &lt;, > as &gt;,
// tab as &#x9;, line feed as &#xA;, carriage return as &#xD;. A byte sequence that is not valid
// UTF-8, and a character outside the XML character range, become U+FFFD.
// So the result holds no apostrophe and no line break: the document's lines can be placed
// between apostrophes in a shell command.
std::string EscapeXML(std::string_view s);

}  // namespace appliance_config
