/*
 * Checks how settings text is read into a record and written back, using strings in memory instead
 * of files. Environment variables take part in reading, so the expected values assume that no PHX_
 * variable for the keys used is set from outside.
 */
#include "cli/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ph::cli {
namespace {

TEST(SettingsTest, ReadsYamlAndJsonIgnoringKeyCase) {
  console::AgentAuth auth;
  // YAML scalars are taken as text, so the unquoted 12345 arrives as a string, and the unknown key
  // is skipped.
  auto r = ReadSettings("Agent_Name: dev\nemail: a@b.c\ntoken: 12345\nother: x\n", "yaml", &auth);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(auth.AgentName, "dev");
  EXPECT_EQ(auth.Token, "12345");
  EXPECT_EQ(auth.Zone, "");

  console::AgentAuth j;
  r = ReadSettings(R"({"zone": "us-east", "token": null})", "json", &j);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(j.Zone, "us-east");
}

TEST(SettingsTest, UnreadableTextIsSkippedUndecodableIsAnError) {
  console::AgentAuth auth;
  // The first text fails to parse, the second is a sequence and the third a lone scalar.
  for (const char* text : {"[unterminated", "- a\n- b\n", "just text"}) {
    auto r = ReadSettings(text, "yaml", &auth);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE(*r) << text;
  }
  EXPECT_FALSE(*ReadSettings("x = 1", "toml", &auth));
  EXPECT_FALSE(ReadSettings("token: [a, b]\n", "yaml", &auth).ok());
  EXPECT_FALSE(ReadSettings(R"({"email": {"a": 1}})", "json", &auth).ok());
}

TEST(SettingsTest, EnvironmentOverridesOnlyKeysPresent) {
  setenv("PHX_ZONE", "us-east", 1);
  setenv("PHX_EMAIL", "env@b.c", 1);
  console::AgentAuth auth;
  // The file has no zone key, so PHX_ZONE is ignored although it is set.
  ASSERT_TRUE(*ReadSettings("email: file@b.c\n", "yaml", &auth));
  EXPECT_EQ(auth.Email, "env@b.c");
  EXPECT_EQ(auth.Zone, "");
  // The environment is shared by the whole process, so later tests would see these values.
  unsetenv("PHX_ZONE");
  unsetenv("PHX_EMAIL");
}

TEST(SettingsTest, EncodesStoredTokenAndOmitsEmptyZone) {
  console::AgentAuth auth{"", "a@b.c", "secret", ""};
  auth.EncodePassword();
  EXPECT_EQ(EncodeSettings(auth),
            "agent_name: \"\"\nemail: a@b.c\ntoken: BASE64/c2VjcmV0\n");
  auth.EncodePassword();  // already stored: unchanged
  EXPECT_EQ(auth.Token, "BASE64/c2VjcmV0");
  EXPECT_EQ(*auth.GetPassword(), "secret");
  auth.Zone = "in-blr";
  console::AgentAuth back;
  ASSERT_TRUE(*ReadSettings(EncodeSettings(auth), "yaml", &back));
  EXPECT_EQ(back.Token, auth.Token);
  EXPECT_EQ(back.Zone, "in-blr");

  console::AgentAuth odd{"", "", "BASE64/", ""};
  EXPECT_EQ(*odd.GetPassword(), "");
  // Characters outside the base64 alphabet make decoding fail.
  console::AgentAuth bad{"", "", "BASE64/%%%", ""};
  EXPECT_FALSE(bad.GetPassword().ok());
}

}  // namespace
}  // namespace ph::cli
