/*
 * Decodes Hikvision pushes into the values the access record uses. For face events,
 * FaceEventFromForm finds JSON in multipart text fields, DecodeFaceEvent reads it over one shared
 * FaceEvent, and MapFaceEvent builds the AccessEventSchema. For licence-plate pushes,
 * DecodeLicensePlateXml reads the XML alert after skipping any prologue. PickLicensePlateImages
 * then chooses scene and plate pictures from the pushed files, by fixed name first and then by the
 * types the alert lists.
 */
#include "ingest/hikvision_events.h"

#include <cmath>

#include <pugixml.hpp>

#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "ingest/event_json.h"

namespace norvane::hikvision {

using eventjson::Child;
using eventjson::First;

// Each value is written into `into` as soon as it reads, and a bad one returns at once, so a
// failing decode can still have changed the event. A missing level on the candidate path leaves
// has_candidate unchanged and still succeeds.
Result<void> DecodeFaceEvent(std::string_view json_text, FaceEvent& into) {
  auto parsed = ParseJson(json_text);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal {} into value of type FaceEventData", jsonrules::TypeName(j)));
  if (auto ok = eventjson::ReadString(j, "ipAddress", into.ip_address); !ok) return ok;
  if (auto ok = eventjson::ReadString(j, "channelName", into.channel_name); !ok) return ok;
  if (const Json* dt = Child(j, "dateTime"); dt && !dt->is_null()) {
    if (!dt->is_string()) return Fail(Errorf("json: cannot unmarshal {} into field dateTime of type time", jsonrules::TypeName(*dt)));
    // dateTime must be RFC 3339 text, such as "2024-05-01T08:30:00+07:00"; anything else fails
    // after ip and channel are already written.
    auto t = Time::ParseRFC3339(dt->get_ref<const std::string&>());
    if (!t) return Fail(Errorf("parsing time {} as RFC 3339 failed", dt->dump()));
    into.date_time = *t;
  }
  // alarmResult[0].faces[0].identify[0].candidate[0]
  const Json* candidate = nullptr;
  if (const Json* alarm = First(j, "alarmResult"))
    if (const Json* face = First(*alarm, "faces"))
      if (const Json* identify = First(*face, "identify")) candidate = First(*identify, "candidate");
  if (!candidate) return {};
  into.has_candidate = true;
  if (const Json* s = Child(*candidate, "similarity"); s && !s->is_null()) {
    if (!s->is_number()) return Fail(Errorf("json: cannot unmarshal {} into field similarity of type float64", jsonrules::TypeName(*s)));
    into.similarity = s->get<double>();
  }
  // A reserve_field that is not an object is ignored rather than failing the event.
  if (const Json* reserve = Child(*candidate, "reserve_field"); reserve && reserve->is_object())
    if (auto ok = eventjson::ReadString(*reserve, "name", into.candidate_name); !ok) return ok;
  return {};
}

// Strips text around a JSON object: "data={"a":1}" becomes "{"a":1}". Without both braces, or with
// the last } before the first {, the text is returned whole.
std::string CutJsonObject(std::string_view text) {
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return std::string(text);
  return std::string(text.substr(open, close - open + 1));
}

AccessEventSchema MapFaceEvent(const FaceEvent& event, const std::string& device_id) {
  AccessEventSchema r;
  r.AccessMethod = "face";
  r.RecordTime = event.date_time;
  if (event.has_candidate) {
    double s = event.similarity;
    // Truncates toward zero, so 87.9 gives 87 and -3.9 gives -3. NaN, infinities and magnitudes of
    // 9.2e18 or more give 0, keeping the cast inside the int64 range.
    r.Confidence = std::isfinite(s) && std::fabs(s) < 9.2e18 ? static_cast<int64_t>(std::trunc(s)) : 0;
    r.PersonInformation.ID = NewUuidString();
    // Only the first two pieces are used: "a b c" gives first a and last b, and a one-word name
    // leaves both empty.
    auto pieces = Split(event.candidate_name, ' ');
    if (pieces.size() > 1) {
      r.PersonInformation.FirstName = pieces[0];
      r.PersonInformation.LastName = pieces[1];
    }
  }
  // Success rests on a first name alone, so no candidate, or a one-word candidate name, records a
  // fail.
  r.Result = r.PersonInformation.FirstName.empty() ? "fail" : "success";
  r.DeviceInformation.ID = device_id;
  r.DeviceInformation.Name = event.channel_name;
  r.DeviceInformation.IPAddress = event.ip_address;
  return r;
}

// The first pass stops at the first non-file field holding "{" that decodes after trimming and
// cutting; a field that fails part way still leaves its earlier values. faceCapture is then
// decoded uncut over the same event, so its values win and its failure is only logged. faceImage
// files are only logged.
FaceEvent FaceEventFromForm(const std::vector<MultipartPart>& parts) {
  FaceEvent event;
  bool found = false;
  for (const auto& part : parts) {
    if (part.IsFile()) continue;
    std::string value = Trim(part.body);
    if (!Contains(value, "{")) continue;
    if (DecodeFaceEvent(CutJsonObject(value), event)) {
      Logf("Successfully parsed JSON from Key: {}", part.name);
      found = true;
      break;
    }
  }
  if (!found) LogLine("Could not find any valid JSON field in multipart form");

  const MultipartPart* capture = nullptr;
  for (const auto& part : parts)
    if (!part.IsFile() && part.name == "faceCapture") {
      capture = &part;
      break;
    }
  if (capture) {
    if (auto ok = DecodeFaceEvent(capture->body, event); !ok) Logf("JSON Unmarshal Error: {}", ok.error());
  } else {
    LogLine("Key 'faceCapture' not found in form fields");
  }
  for (const auto& part : parts)
    if (part.IsFile() && part.name == "faceImage") Logf("Received file: {}", *part.filename);
  return event;
}

namespace {

// Drops any namespace prefix, so "ns:ANPR" gives "ANPR" and elements match whatever prefix the
// firmware uses.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node ChildByLocalName(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c.name()) == name) return c;
  return {};
}

// pugixml gives an empty string for a missing node, so absent elements read as empty text.
std::string TextOf(pugi::xml_node node) { return Trim(node.child_value()); }

// Where the root element starts: past a byte-order mark, the declaration, comments and any
// junk some firmware writes after the declaration (such as a literal "\n").
size_t RootStart(std::string_view xml) {
  size_t i = 0;
  while (i < xml.size()) {
    size_t lt = xml.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= xml.size()) return std::string_view::npos;
    char c = xml[lt + 1];
    // Each <?...?> or <!...> construct is skipped up to its first ">", and any text before the
    // next "<" is passed over with it.
    if (c == '?' || c == '!') {
      size_t end = xml.find('>', lt);
      if (end == std::string_view::npos) return std::string_view::npos;
      i = end + 1;
      continue;
    }
    return lt;
  }
  return std::string_view::npos;
}

}  // namespace

Result<LicensePlateAlert> DecodeLicensePlateXml(std::string_view xml) {
  size_t start = RootStart(xml);
  if (start == std::string_view::npos) return Fail("EOF");
  pugi::xml_document doc;
  std::string_view body = xml.substr(start);
  auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  // pugixml's offset is relative to the cut body, so start is added to report it against the input
  // as received.
  if (!parsed) return Fail(Errorf("XML syntax error at offset {}: {}", start + parsed.offset, parsed.description()));
  pugi::xml_node root = doc.document_element();
  if (LocalName(root.name()) != "EventNotificationAlert")
    return Fail(Errorf("expected element type <EventNotificationAlert> but have <{}>", LocalName(root.name())));
  LicensePlateAlert alert;
  pugi::xml_node anpr = ChildByLocalName(root, "ANPR");
  // An alert without ANPR succeeds with an empty plate and no pictures.
  if (!anpr) return alert;
  alert.license_plate = TextOf(ChildByLocalName(anpr, "licensePlate"));
  if (pugi::xml_node list = ChildByLocalName(anpr, "pictureInfoList")) {
    for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || LocalName(c.name()) != "pictureInfo") continue;
      alert.pictures.push_back({TextOf(ChildByLocalName(c, "fileName")), TextOf(ChildByLocalName(c, "type"))});
    }
  }
  return alert;
}

// take copies the bytes of an exactly named file and records the name; a missing file returns
// false and leaves both untouched. The two fixed scene names are tried in order, so
// detectionPicture.jpg replaces pedestrianDetectionPicture.jpg when both are present.
LicensePlateImages PickLicensePlateImages(const std::map<std::string, std::string>& files,
                                          const std::vector<PictureInfo>& listed) {
  LicensePlateImages images;
  auto take = [&](const std::string& name, std::string& bytes, std::string& source) {
    auto it = files.find(name);
    if (it == files.end()) return false;
    bytes = it->second;
    source = name;
    return true;
  };
  take("pedestrianDetectionPicture.jpg", images.scene, images.scene_source);
  take("detectionPicture.jpg", images.scene, images.scene_source);
  take("licensePlatePicture_1.jpg", images.plate, images.plate_source);

  // Firmware that names its files otherwise still lists them by type in the alert.
  for (const auto& pic : listed) {
    // Types compare in lower case by substring, and a listed picture fills only a slot that is
    // still empty. An absent file leaves the slot open for a later entry. A type holding "plate"
    // goes to the plate while it is empty; otherwise it may still fill the scene if it holds
    // "vehicle" or "detection".
    std::string type = ToLower(pic.type);
    if (images.plate_source.empty() && Contains(type, "plate")) {
      if (take(pic.file_name, images.plate, images.plate_source))
        Logf("[HIKVISION] Plate image taken from listed picture {} (type {})", pic.file_name, pic.type);
    } else if (images.scene_source.empty() && (Contains(type, "vehicle") || Contains(type, "detection"))) {
      if (take(pic.file_name, images.scene, images.scene_source))
        Logf("[HIKVISION] Scene image taken from listed picture {} (type {})", pic.file_name, pic.type);
    }
  }
  return images;
}

}  // namespace norvane::hikvision
