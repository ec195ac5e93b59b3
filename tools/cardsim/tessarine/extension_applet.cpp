/*
 * Serves GET DATA (CB) and PUT DATA (DB) for the Tessarine extension objects, kept in an
 * ExtensionState that the applet refers to but does not own. Each command names its object by a 5C
 * element, and PUT DATA carries the content in a 53 element. When T4100 tables are present, they
 * decide whether the command is allowed. load_extension and save_extension convert the objects to
 * and from fixture JSON. The constructor registers a factory-reset hook on the family that empties
 * the objects.
 */
#include "tools/cardsim/tessarine/extension_applet.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/cardsim/tessarine/family_piv.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim::tessarine {

namespace {

ResponseApdu status(uint16_t word) { return ResponseApdu::status(word); }

// The data must be a 5C element of 1 to 3 bytes, folded big-endian into the tag, optionally
// followed by a single 53 element. Anything else after 5C gives nullopt. content is set only when
// the 53 element is present.
std::optional<uint32_t> named_tag(ByteView data, std::optional<ByteView>& content) {
  auto elements = tlv::parse(data);
  if (!elements || elements->empty() || elements->front().tag != 0x5C) return std::nullopt;
  const ByteView name = elements->front().value;
  if (name.empty() || name.size() > 3) return std::nullopt;
  uint32_t tag = 0;
  for (uint8_t b : name) tag = tag << 8 | b;
  if (elements->size() == 2 && elements->at(1).tag == 0x53) content = elements->at(1).value;
  else if (elements->size() != 1) return std::nullopt;
  return tag;
}

}  // namespace

ExtensionApplet::ExtensionApplet(std::shared_ptr<Family> family, ExtensionState& state, std::shared_ptr<T4100Tables> tables)
    : family_(std::move(family)), state_(state), tables_(std::move(tables)) {
  // A card reset issued through the ACA thereby also clears the objects held here.
  family_->on_factory_reset([this] { state_.objects.clear(); });
}

std::optional<uint32_t> ExtensionApplet::fault_tag(ByteView data) const { return named_object(data); }

ResponseApdu ExtensionApplet::select(const CommandApdu&) { return status(sw::OK); }

ResponseApdu ExtensionApplet::process(const CommandApdu& cmd) {
  // Masking with 0xEF ignores bit 0x10 of the class byte, so CLA 00 and 10 both pass.
  if ((cmd.cla & 0xEF) != 0x00 || (cmd.ins != 0xCB && cmd.ins != 0xDB)) return status(sw::INS_NOT_SUPPORTED);
  if (cmd.p1p2() != 0x3FFF) return status(sw::WRONG_P1P2);
  std::optional<ByteView> content;
  const auto tag = named_tag(cmd.data, content);
  if (!tag) return status(sw::WRONG_DATA);
  if (!is_extension_tag(*tag)) return status(sw::NOT_FOUND);
  // The rule lookup uses the tag's low two bytes: 0xFF01 gives FF 01.
  const Bytes oid{static_cast<uint8_t>(*tag >> 8), static_cast<uint8_t>(*tag)};
  // Without tables, no access check is made.
  if (tables_ && !tables_->allows(*family_, tables_->ext_applet_id, cmd.ins, oid)) return status(sw::SECURITY_STATUS);
  if (cmd.ins == 0xCB) {
    // GET DATA must not carry content, and PUT DATA must.
    if (content) return status(sw::WRONG_DATA);
    auto it = state_.objects.find(*tag);
    if (it == state_.objects.end()) return status(sw::NOT_FOUND);
    return ResponseApdu::ok(tlv::encode(0x53, it->second));
  }
  if (!content) return status(sw::WRONG_DATA);
  // Creates the object or overwrites it; an empty 53 element stores empty content.
  state_.objects[*tag].assign(content->begin(), content->end());
  family_->changed();
  return status(sw::OK);
}

void load_extension(ExtensionState& state, const nlohmann::json& j, const std::string& base_dir) {
  const nlohmann::json objects = j.value("objects", nlohmann::json::object());
  for (const auto& [tag_text, o] : objects.items()) {
    const Bytes t = hex_or_throw(tag_text, "extension object tag");
    uint32_t tag = 0;
    for (uint8_t b : t) tag = tag << 8 | b;
    // Only is_extension_tag limits the parsed tag.
    if (!ExtensionApplet::is_extension_tag(tag)) throw std::runtime_error("not an extension object: " + tag_text);
    state.objects[tag] = object_content(o, base_dir, {}, false);
  }
}

nlohmann::json save_extension(const ExtensionState& state) {
  nlohmann::json j{{"objects", nlohmann::json::object()}};
  // Tags are written in uppercase hex without padding, so 0xFF01 becomes "FF01"; content is
  // written under "hex".
  for (const auto& [tag, content] : state.objects) j["objects"][fmt::format("{:X}", tag)] = {{"hex", to_hex(content)}};
  return j;
}

}  // namespace og::cardsim::tessarine
