// SPDX-License-Identifier: MIT
#include "app/resource_list.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using app::ParseResourceList;
using app::ResourceList;
using app::ResourceListError;

// Feeds hand-built XML to ParseResourceList and checks the resulting ResourceList, then passes
// parsed lists to PlanMirrors to see which mirror goes to which part. Small builders assemble the
// documents from the inside out: ip elements into a cdn, cdns into a resource, resources into a
// document. Most checks compare the ip texts that survive, flattened to strings by Ips, because a
// dropped ip, group or resource shows up there. Malformed documents are expected to yield an error
// code and an emptied list, while bad entries inside a good document are left out and the rest is
// kept.
const std::string kTask0 = "http://127.0.0.1:18080/1/0/Demo_Setup.sh";
const std::string kTask2 = "http://127.0.0.1:18080/1/2/Demo_Data01.cab";

// The texts go in unescaped, so callers can place stray elements, comments or entities anywhere. A
// different root name is possible because the parser accepts any.
std::string Document(const std::string& configs, const std::string& resources, const std::string& root = "project") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + "><configs>" + configs + "</configs><resources>" +
         resources + "</resources></" + root + ">";
}

std::string Cdn(const std::string& attributes, const std::string& ips) {
  return "<cdn " + attributes + ">" + ips + "</cdn>";
}

// A complete, switched-on group. Tests append further attributes to the end of this text, such as
// a host-name with a leading space.
const std::string kGood = "id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\" open=\"1\"";

// Passing an empty id is a case of its own: the resource walk stops at such an entry.
std::string Resource(const std::string& task, const std::string& cdns, const std::string& id = "r") {
  return "<resource id=\"" + id + "\" task=\"" + task + "\">" + cdns + "</resource>";
}

ResourceList Parsed(const std::string& xml) {
  ResourceList list;
  // EXPECT and not ASSERT, since the ASSERT macros return without a value and do not compile in a
  // function that returns one. After a failure the caller goes on with whatever the list holds, so
  // tests assert sizes before indexing.
  EXPECT_EQ(ParseResourceList(xml, list), ResourceListError::kNone) << xml;
  return list;
}

// The ip texts of every usable group, resource by resource, "|" between groups.
std::vector<std::string> Ips(const ResourceList& list) {
  std::vector<std::string> out;
  for (const app::ResourceEntry& r : list.resources) {
    std::string joined;
    for (const app::ResourceCdn& c : r.cdns) {
      // The bar is added only once something has been joined, so a leading group without ips
      // leaves no mark: an empty group followed by one with "a" gives "a", the reverse order gives
      // "a|".
      if (!joined.empty()) joined += "|";
      for (std::size_t i = 0; i < c.ips.size(); ++i) joined += (i ? "," : "") + c.ips[i];
    }
    out.push_back(joined);
  }
  return out;
}

// Presence and value of the switch are separate: "ON" or an empty element counts as present but
// off, and a missing element leaves both flags false. The words "on" and "true" match in lower
// case only, so "True" does not mark the list as expired.
TEST(ResourceList, switch_and_expiry_texts_are_exact) {
  struct Case {
    const char* configs;
    bool has_switch, p2p_on, expired;
  } cases[] = {
      {"<p2p-switch>on</p2p-switch>", true, true, false},
      {"<p2p-switch>off</p2p-switch>", true, false, false},
      {"<p2p-switch>ON</p2p-switch>", true, false, false},
      {"<p2p-switch/>", true, false, false},
      {"", false, false, false},
      {"<p2p-switch>on</p2p-switch><expire-info><expired>true</expired></expire-info>", true, true, true},
      {"<expire-info><expired>True</expired></expire-info>", false, false, false},
      {"<expire-info><expired>false</expired></expire-info>", false, false, false},
      {"<expire-info><expired/></expire-info>", false, false, false},
  };
  for (const Case& c : cases) {
    const ResourceList list = Parsed(Document(c.configs, ""));
    EXPECT_EQ(list.has_p2p_switch, c.has_switch) << c.configs;
    EXPECT_EQ(list.p2p_on, c.p2p_on) << c.configs;
    EXPECT_EQ(list.expired, c.expired) << c.configs;
  }
}

TEST(ResourceList, expiry_message_and_url_are_cut_to_4095_bytes_on_a_character) {
  // The leading one-byte "x" shifts the three-byte characters off the limit. Without it 1365 of
  // them would end exactly at 4095 and the cut would never fall inside a character.
  std::string message = "x";
  for (int i = 0; i < 1400; ++i) message += "过";  // 3 bytes each: 4201 bytes
  const ResourceList list =
      Parsed(Document("<expire-info><expired>true</expired><message>" + message + "</message><url>https://h/" +
                          std::string(5000, 'u') + "</url></expire-info>",
                      ""));
  ASSERT_TRUE(list.expired);
  EXPECT_EQ(list.expire_message.size(), 1 + 1364 * 3u);  // 4093: the next character would end at 4096
  EXPECT_EQ(list.expire_message, message.substr(0, 1 + 1364 * 3));
  // The address is plain ASCII, so here the cut uses the full 4095 bytes.
  EXPECT_EQ(list.expire_url.size(), 4095u);

  const ResourceList without = Parsed(Document("<expire-info><expired>true</expired></expire-info>", ""));
  EXPECT_TRUE(without.expired);
  EXPECT_EQ(without.expire_message, "");
  EXPECT_EQ(without.expire_url, "");
}

TEST(ResourceList, refuses_documents_that_are_not_lists) {
  struct Case {
    std::string xml;
    ResourceListError error;
  } cases[] = {
      {"", ResourceListError::kNoRoot},
      {"not xml at all", ResourceListError::kNoRoot},
      {"<project><configs></project>", ResourceListError::kBadXml},
      {"<project a=\"1></project>", ResourceListError::kBadXml},
      {"<project><!-- never closed </project>", ResourceListError::kBadXml},
      // Documents that end inside a UTF-8 character or an entity: the parser reads on past the end.
      {"<project><configs>\xe6", ResourceListError::kBadXml},
      {"<project><configs>\xf0\x9f", ResourceListError::kBadXml},
      {"<project><configs>&am", ResourceListError::kBadXml},
      {"<project a='&#x", ResourceListError::kBadXml},
      {std::string(2 * 1024 * 1024, ' '), ResourceListError::kTooLarge},
      {[] {
         // None of these elements is closed, yet the expected answer is kTooDeep and not kBadXml:
         // the depth decides first.
         std::string deep;
         for (int i = 0; i < 100000; ++i) deep += "<a>";
         return deep;
       }(),
       ResourceListError::kTooDeep},
      // Closing-looking text inside comments and quoted values does not hide the nesting.
      {[] {
         std::string deep = "<!-- </a></a></a></a></a></a></a></a></a></a></a></a></a></a></a></a></a></a> -->";
         // The slash sits in the quoted value right before the closing quote, so the tag is a
         // start tag and not a self-closing one, and 20 of them exceed the permitted depth.
         for (int i = 0; i < 20; ++i) deep += "<a x=\"/\">";
         return deep;
       }(),
       ResourceListError::kTooDeep},
      {[] {
         std::string deep;
         for (int i = 0; i < 20; ++i) deep += "<a x=\"/>\">";
         return deep;
       }(),
       ResourceListError::kBadXml},
      // End tags before the root close nothing the parser knows of.
      {[] {
         std::string deep;
         // A depth count that went below zero would stand at -40 before the root and reach just
         // -19 at the innermost element, hiding 20 real levels.
         for (int i = 0; i < 40; ++i) deep += "</x>";
         deep += "<project>";
         for (int i = 0; i < 20; ++i) deep += "<a>";
         for (int i = 0; i < 20; ++i) deep += "</a>";
         return deep + "</project>";
       }(),
       ResourceListError::kTooDeep},
  };
  for (const Case& c : cases) {
    ResourceList list;
    // The stale name shows that a failed parse clears the caller's list, unlike
    // ReadDeviceDescription, which leaves its record as it was.
    list.root_name = "stale";
    // The message shows just the first 80 bytes, as one input is 2 MiB of spaces and another has
    // 100000 tags.
    EXPECT_EQ(ParseResourceList(c.xml, list), c.error) << c.xml.substr(0, 80);
    EXPECT_EQ(list.root_name, "");
    EXPECT_TRUE(list.resources.empty());
  }
}

TEST(ResourceList, records_any_root_and_reads_its_configs) {
  // A root with another name is no error. The name is handed back in root_name, so a caller that
  // wants a particular root has to compare it.
  const ResourceList list = Parsed(Document("<expire-info><expired>true</expired></expire-info>", "", "other"));
  EXPECT_EQ(list.root_name, "other");
  EXPECT_TRUE(list.expired);
}

TEST(ResourceList, mirror_groups_need_their_attributes_and_open) {
  // The one ip is valid in each case, so the outcome depends on the attributes alone.
  const std::string ip = "<ip>10.0.0.1:8080</ip>";
  struct Case {
    // The open attribute is read as a number and any nonzero value switches the group on: " 2" and
    // a number too large for an integer count as on, while "0", "yes" and a missing attribute
    // count as off. Attribute names are case-sensitive, so "ID" does not stand in for "id".
    std::string attributes;
    bool usable;
    bool refused;  // reported as left out, not just switched off
  } cases[] = {
      {kGood, true, false},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\" open=\"0\"", false, false},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\"", false, false},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\" open=\"yes\"", false, false},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\" open=\" 2\"", true, false},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\" open=\"99999999999999999999\"", true, false},
      {"name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\" open=\"1\"", false, true},
      {"id=\"\" name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\" open=\"1\"", false, true},
      {"id=\"1\" middle-dir=\"/a/\" file-name=\"b.cab\" open=\"1\"", false, true},
      {"id=\"1\" name=\"c\" file-name=\"b.cab\" open=\"1\"", false, true},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/\" open=\"1\"", false, true},
      {"ID=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\" open=\"1\"", false, true},
  };
  for (const Case& c : cases) {
    const ResourceList list = Parsed(Document("", Resource(kTask0, Cdn(c.attributes, ip))));
    ASSERT_EQ(list.resources.size(), 1u);
    EXPECT_EQ(list.resources[0].cdns.size(), c.usable ? 1u : 0u) << c.attributes;
    // A group that is switched off disappears silently, whereas one lacking a required attribute,
    // or having an empty id, leaves an entry in refused.
    EXPECT_EQ(!list.refused.empty(), c.refused) << c.attributes;
  }
}

TEST(ResourceList, texts_that_would_reach_the_engine_are_checked) {
  struct Case {
    std::string attributes;  // replaces the good group's attributes
    std::string ip;
    // A bad ip costs just that ip, and the group stays even if none is left, which gives an empty
    // text. A bad directory, file name or host name costs the whole group, which gives "-".
    std::string want;  // the usable ip texts, "-" when the group is refused
  } cases[] = {
      {kGood, "<ip>10.0.0.1</ip><ip>mirror.example:81</ip><ip>[::1]:8080</ip>",
       "10.0.0.1,mirror.example:81,[::1]:8080"},
      {kGood, "<ip>10.0.0.1&#13;&#10;http://evil/x</ip><ip>10.0.0.2</ip>", "10.0.0.2"},
      {kGood, "<ip>10.0.0.1\r\nhttp://evil/x</ip>", ""},
      {kGood, "<ip>10.0.0.1&#1;</ip>", ""},
      {kGood, "<ip>10.0.0.1/x</ip><ip>user@10.0.0.1</ip><ip>10.0.0.1:0</ip><ip>10.0.0.1:65536</ip><ip/>", ""},
      {kGood, "<ip>h:80:81</ip><ip>[zz]:80</ip><ip>[::1</ip><ip>" + std::string(300, 'a') + "</ip>", ""},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/&#13;&#10;x\" file-name=\"b.cab\" open=\"1\"", "<ip>h</ip>", "-"},
      {"id=\"1\" name=\"c\" middle-dir=\"a/\" file-name=\"b.cab\" open=\"1\"", "<ip>h</ip>", "-"},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/../../\" file-name=\"b.cab\" open=\"1\"", "<ip>h</ip>", "-"},
      {"id=\"1\" name=\"c\" middle-dir=\"/a b/\" file-name=\"b.cab\" open=\"1\"", "<ip>h</ip>", "-"},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"x/b.cab\" open=\"1\"", "<ip>h</ip>", "-"},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"b&#9;.cab\" open=\"1\"", "<ip>h</ip>", "-"},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"..\" open=\"1\"", "<ip>h</ip>", "-"},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\" host-name=\"h&#10;x\" open=\"1\"", "<ip>h</ip>",
       "-"},
      {"id=\"1\" name=\"c\" middle-dir=\"/a/\" file-name=\"b.cab\" host-name=\"h/x\" open=\"1\"", "<ip>h</ip>", "-"},
      {"id=\"1\" name=\"c\" middle-dir=\"/数据/\" file-name=\"b.cab\" open=\"1\"", "<ip>h</ip>", "h"},
  };
  for (const Case& c : cases) {
    // The entities for carriage return and line feed turn into real line breaks only when the XML
    // is decoded, so the checks must look at the decoded text and not at the raw document.
    const ResourceList list = Parsed(Document("", Resource(kTask0, Cdn(c.attributes, c.ip))));
    ASSERT_EQ(list.resources.size(), 1u);
    const auto ips = Ips(list);
    // Ips returns an empty text both for a resource without groups and for a group without ips, so
    // the group list itself has to be asked to tell the two apart.
    EXPECT_EQ(list.resources[0].cdns.empty() ? "-" : ips[0], c.want) << c.attributes << " " << c.ip;
    // The cast matters where char is signed: bytes of UTF-8 text above 0x7F would be negative and
    // fail the comparison with 0x20.
    for (const std::string& why : list.refused)
      for (char ch : why) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "refusal text echoes outside bytes";
  }
}

TEST(ResourceList, host_name_is_null_when_absent_or_empty) {
  // The replacement is the four-letter text "null", not an empty string, and PlanMirrors passes it
  // on unchanged as the host of an addition.
  const ResourceList list =
      Parsed(Document("", Resource(kTask0, Cdn(kGood, "<ip>h</ip>") + Cdn(kGood + " host-name=\"\"", "<ip>h</ip>") +
                                               Cdn(kGood + " host-name=\"dl.example\"", "<ip>h</ip>"))));
  ASSERT_EQ(list.resources.size(), 1u);
  ASSERT_EQ(list.resources[0].cdns.size(), 3u);
  EXPECT_EQ(list.resources[0].cdns[0].host_name, "null");
  EXPECT_EQ(list.resources[0].cdns[1].host_name, "null");
  EXPECT_EQ(list.resources[0].cdns[2].host_name, "dl.example");
}

// The walks differ at their start. The resource walk skips foreign elements until the first
// resource, but the cdn and ip walks need their element in first place, so a leading "x" leaves
// them empty. A resource that was reached but has nothing usable still gives an empty text, while
// a first resource without an id gives no entry at all.
TEST(ResourceList, walks_follow_document_order_and_stop_where_the_names_change) {
  struct Case {
    std::string resources;
    std::vector<std::string> want;  // per resource, see Ips
  } cases[] = {
      {Resource(kTask0, Cdn(kGood, "<ip>a</ip><ip>b</ip><ip>c</ip>")), {"a,b,c"}},
      // The ip walk ends at the first other element; the cdn walk likewise.
      {Resource(kTask0, Cdn(kGood, "<ip>a</ip><note/><ip>b</ip>") + "<x/>" + Cdn(kGood, "<ip>c</ip>")), {"a"}},
      {Resource(kTask0, "<x/>" + Cdn(kGood, "<ip>a</ip>")), {""}},
      {Resource(kTask0, Cdn(kGood, "<x/><ip>a</ip>")), {""}},
      // The resource walk starts at the first resource and ends at another name ...
      {"<x/>" + Resource(kTask0, Cdn(kGood, "<ip>a</ip>")) + "<y/>" + Resource(kTask2, Cdn(kGood, "<ip>b</ip>")),
       {"a"}},
      // ... or at the first resource without an id.
      {Resource(kTask0, Cdn(kGood, "<ip>a</ip>")) + Resource(kTask2, Cdn(kGood, "<ip>b</ip>"), "") +
           Resource(kTask2, Cdn(kGood, "<ip>c</ip>")),
       {"a"}},
      {"<resource task=\"" + kTask0 + "\">" + Cdn(kGood, "<ip>a</ip>") + "</resource>", {}},
      // Comments and text between elements do not end a walk.
      {Resource(kTask0, "<!-- c -->" + Cdn(kGood, "<ip>a</ip> text <ip>b</ip>")) + "<!-- c -->" +
           Resource(kTask2, Cdn(kGood, "<ip>c</ip>")),
       {"a,b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ips(Parsed(Document("", c.resources))), c.want) << c.resources;
}

TEST(ResourceList, counts_are_capped) {
  std::string ips;
  for (int i = 0; i < 5000; ++i) ips += "<ip>10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "</ip>";
  std::string cdns;
  for (int i = 0; i < 200; ++i) cdns += Cdn(kGood, "<ip>h</ip>");
  std::string resources;
  for (int i = 0; i < 3000; ++i) resources += Resource(kTask0, "");

  // The documents are parsed without naming limits, and the results are held against a
  // default-built ResourceListLimits.
  const app::ResourceListLimits limits;
  ResourceList list = Parsed(Document("", Resource(kTask0, Cdn(kGood, ips))));
  ASSERT_EQ(list.resources.size(), 1u);
  ASSERT_EQ(list.resources[0].cdns.size(), 1u);
  EXPECT_EQ(list.resources[0].cdns[0].ips.size(), limits.ips_per_cdn);
  // The entries are numbered from zero, so ending at .63 means that the first 64 were kept and the
  // later ones dropped.
  EXPECT_EQ(list.resources[0].cdns[0].ips.back(), "10.0.0.63");
  EXPECT_FALSE(list.refused.empty());

  list = Parsed(Document("", Resource(kTask0, cdns)));
  EXPECT_EQ(list.resources[0].cdns.size(), limits.cdns_per_resource);
  // These resources contain no groups at all and still count towards the limit.
  list = Parsed(Document("", resources));
  EXPECT_EQ(list.resources.size(), limits.resources);
}

TEST(ResourceList, mirror_url_joins_without_separators) {
  app::ResourceCdn cdn;
  cdn.middle_dir = "/a/";
  cdn.file_name = "b.cab";
  EXPECT_EQ(app::MirrorUrl("10.1.2.3:8080", cdn), "http://10.1.2.3:8080/a/b.cab");
  // No slash is put in between: the directory "/a" and the file "b.cab" run together as "/ab.cab",
  // so a list has to end its directories with a slash itself.
  cdn.middle_dir = "/a";
  EXPECT_EQ(app::MirrorUrl("h", cdn), "http://h/ab.cab");
}

TEST(ResourceList, plan_decides_by_the_part_that_receives) {
  const std::array<std::string, 3> urls = {"http://o/0", "http://o/1", "http://o/2"};
  const auto doc = [](const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string resources;
    for (const auto& [task, ip] : entries) resources += Resource(task, Cdn(kGood, "<ip>" + ip + "</ip>"));
    return Parsed(Document("", resources));
  };
  // The list names the parts in reverse order and one unknown task first.
  const ResourceList reverse =
      doc({{"http://o/x", "x"}, {"http://o/2", "m2"}, {"http://o/1", "m1"}, {"http://o/0", "m0"}});
  struct Case {
    std::array<bool, 3> complete;
    int verify_part;
    std::string want;  // part:ip in plan order
  } cases[] = {
      {{false, false, false}, 0, "2:m2 1:m1 0:m0"},
      {{false, false, true}, 0, "1:m1 0:m0"},  // part 2 is finished: no mirrors for it
      {{true, false, false}, 1, "2:m2 1:m1"},
      {{false, false, true}, 2, "2:m2 1:m1 0:m0"},  // a repair works on part 2
      {{true, true, true}, 5, ""},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const app::MirrorAddition& m : app::PlanMirrors(reverse, urls, c.complete, c.verify_part, 32)) {
      EXPECT_EQ(m.url, "http://" + m.url.substr(7, m.url.find('/', 7) - 7) + "/a/b.cab");
      EXPECT_EQ(m.host, "null");
      got += (got.empty() ? "" : " ") + std::to_string(m.part) + ":" + m.url.substr(7, m.url.find('/', 7) - 7);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ResourceList, plan_caps_sources_per_part_and_ignores_empty_tasks) {
  std::string ips;
  // Forty ips stay below the parser's own limit of 64 per group, so the cut to 32 seen below comes
  // from PlanMirrors.
  for (int i = 0; i < 40; ++i) ips += "<ip>h" + std::to_string(i) + "</ip>";
  const ResourceList list = Parsed(Document("", Resource("", Cdn(kGood, "<ip>e</ip>")) +
                                                    Resource("http://o/0", Cdn(kGood, ips) + Cdn(kGood, ips)) +
                                                    Resource("http://o/1", Cdn(kGood, "<ip>k</ip>"))));
  // The third address is empty, just like the task of the first resource. Comparing the two as
  // ordinary texts would match them and add "e" to the plan, making 34 entries.
  const std::array<std::string, 3> urls = {"http://o/0", "http://o/1", ""};
  const std::array<bool, 3> complete{};
  const auto plan = app::PlanMirrors(list, urls, complete, 0, 32);
  // Part 0 is offered two groups of 40 and takes 32; part 1 adds its single one, which makes 33.
  // The limit therefore holds per part, not for the plan as a whole.
  ASSERT_EQ(plan.size(), 33u);
  // The first 32 ips of the first group are taken in list order, h0 to h31, so the second group is
  // never reached.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(plan[i].url, "http://h" + std::to_string(i) + "/a/b.cab");
  EXPECT_EQ(plan[32].part, 1);
}

}  // namespace
