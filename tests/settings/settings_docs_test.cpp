// The settings file and the manual page list the settings of the table, in its order, with its
// defaults; the README's table names them all.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "settings/setting_table.hpp"

namespace relay {
namespace {

std::string readSource(const std::string& path) {
  std::ifstream in(std::string(RELAY_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> tableNames() {
  std::vector<std::string> names;
  for (const SettingRow* row : kSettingTable) names.emplace_back(row->name);
  return names;
}

// How the documents write a row's default: its number, or the word for what it leaves off.
std::string defaultText(const SettingRow& row) {
  return row.offWord.empty() ? std::to_string(row.fallback) : std::string(row.offWord);
}

// Every VRX_… name that `text` mentions.
std::set<std::string> mentionedNames(const std::string& text) {
  static const std::regex name("VRX_[A-Z0-9_]*[A-Z0-9]");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator();
       ++it) {
    names.insert(it->str());
  }
  return names;
}

const std::set<std::string> kTableNameSet = [] {
  const std::vector<std::string> names = tableNames();
  return std::set<std::string>(names.begin(), names.end());
}();

TEST(SettingsDocs, TheSettingsFileShowsEverySettingCommentedWithItsDefault) {
  const std::string file = readSource("packaging/notification-relay.default");
  std::vector<std::pair<std::string, std::string>> shown;  // "#NAME=value" lines
  std::istringstream lines(file);
  static const std::regex setting("#(VRX_[A-Z0-9_]+)=(.*)");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, match, setting)) shown.emplace_back(match[1], match[2]);
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const SettingRow* row : kSettingTable) {
    // A setting whose default leaves something off is shown with an empty value.
    expected.emplace_back(row->name, row->offWord.empty() ? std::to_string(row->fallback) : "");
  }
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(mentionedNames(file), kTableNameSet);
}

TEST(SettingsDocs, TheManualPageListsEverySettingWithItsDefault) {
  const std::string page = readSource("packaging/notification-relay.8");
  const auto begin = page.find("\n.SH ENVIRONMENT\n");
  ASSERT_NE(begin, std::string::npos);
  const std::string section = page.substr(begin, page.find("\n.SH ", begin + 1) - begin);
  // Each item: ".TP", a line naming its settings, then its text.
  struct Item {
    std::set<std::string> names;
    std::string text;
  };
  std::vector<Item> items;
  std::vector<std::string> listed;  // the names of the items' first lines, in order
  std::istringstream lines(section);
  bool term = false;
  bool inItem = false;
  static const std::regex name("VRX_[A-Z0-9_]*[A-Z0-9]");
  for (std::string line; std::getline(lines, line);) {
    if (line == ".TP") {
      items.emplace_back();
      term = inItem = true;
    } else if (line.starts_with(".PP")) {
      inItem = false;
    } else if (term) {
      term = false;
      for (auto it = std::sregex_iterator(line.begin(), line.end(), name);
           it != std::sregex_iterator(); ++it) {
        listed.push_back(it->str());
        items.back().names.insert(it->str());
      }
    } else if (inItem) {
      items.back().text += line + "\n";
    }
  }
  EXPECT_EQ(listed, tableNames());
  for (const SettingRow* row : kSettingTable) {
    SCOPED_TRACE(row->name);
    for (const Item& item : items) {
      if (!item.names.contains(row->name)) continue;
      // The default as a word of its own: 60 must not match 600.
      const std::regex shown("(default|defaults)[^)]*(^|[^0-9A-Za-z])" + defaultText(*row) +
                             "($|[^0-9A-Za-z])");
      EXPECT_TRUE(std::regex_search(item.text, shown)) << item.text;
    }
  }
  EXPECT_EQ(mentionedNames(page), kTableNameSet);
}

TEST(SettingsDocs, TheReadmeTableNamesEverySetting) {
  const std::string readme = readSource("README.md");
  const auto begin = readme.find("\n## Settings\n");
  ASSERT_NE(begin, std::string::npos);
  const std::string section = readme.substr(begin, readme.find("\n## ", begin + 1) - begin);
  std::set<std::string> rows;
  static const std::regex row("\n\\| `(VRX_[A-Z0-9_]+)` \\|");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), row);
       it != std::sregex_iterator(); ++it) {
    rows.insert((*it)[1]);
  }
  EXPECT_EQ(rows, kTableNameSet);
}

}  // namespace
}  // namespace relay
