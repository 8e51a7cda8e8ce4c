#include <gtest/gtest.h>

#include "shell/links.h"
#include "shell/startup.h"
#include "support.h"

using testing_support::call;
using testing_support::make_shell_app;
using tk::Json;

namespace {

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override { h_ = make_shell_app(); }

  void opened(const std::vector<std::string>& urls) { links::opened(*h_.app, urls); }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& s : h_.backend->sent()) {
      EXPECT_EQ(s.label, "main");
      EXPECT_EQ(s.payload, "null");
      out.push_back(s.event);
    }
    h_.backend->clear_sent();
    return out;
  }
  Json take() { return call(*h_.app, "links_take").value().json; }
  Json take_sign_in() { return call(*h_.app, "sign_in_take").value().json; }

  testing_support::HeadlessApp h_;
};

}  // namespace

TEST_F(LinksTest, MixedDeliveryWakesMainThenQueuesTheLinks) {
  opened({"velkos://talk", "velkos://signed-in?code=abc&state=xyz", "https://example.com/", "velkos://ask?q=what%20now"});
  EXPECT_EQ(events(), (std::vector<std::string>{"velkos://signed-in", "velkos://link"}));
  EXPECT_TRUE(h_.app->window("main")->visible);
  EXPECT_TRUE(h_.app->window("main")->focused);
  EXPECT_TRUE(h_.app->activated());
  EXPECT_EQ(take_sign_in(), "velkos://signed-in?code=abc&state=xyz");
  EXPECT_EQ(take_sign_in(), nullptr);
  EXPECT_EQ(take(), Json({"velkos://talk", "velkos://ask?q=what%20now"}));
  EXPECT_EQ(take(), Json::array());
}

TEST_F(LinksTest, TheLastSignInAnswerWinsAndNoneBecomesALink) {
  opened({"velkos://signed-in?code=1", "velkos://signed-in?code=2"});
  EXPECT_EQ(events(), std::vector<std::string>{"velkos://signed-in"});
  opened({"velkos://signed-in?code=3"});
  EXPECT_EQ(take_sign_in(), "velkos://signed-in?code=3");
  EXPECT_EQ(take(), Json::array());
}

TEST_F(LinksTest, OnlySixteenWaitAndTheEventStillComes) {
  std::vector<std::string> first;
  for (int i = 0; i < 16; ++i) first.push_back("velkos://ask?q=" + std::to_string(i));
  opened(first);
  events();
  opened({"velkos://talk", "velkos://read"});
  EXPECT_EQ(events(), std::vector<std::string>{"velkos://link"});
  EXPECT_EQ(take(), Json(first));
}

TEST_F(LinksTest, WhatIsAndIsNotALink) {
  opened({"https://example.com/", "file:///tmp/a.txt"});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(take(), Json::array());

  opened({"VELKOS://Signed-In?code=1", "velkos:talk", "velkos://signed-in.example", "not a url",
          "velkos://ask?q=" + std::string(links::kMaxLinkLength, 'x')});
  EXPECT_EQ(events(), std::vector<std::string>{"velkos://link"});
  EXPECT_EQ(take(), Json({"velkos://Signed-In?code=1", "velkos:talk", "velkos://signed-in.example"}));
  EXPECT_EQ(take_sign_in(), nullptr);
}

TEST_F(LinksTest, TheRunEventHandlerRoutesOpenedLinks) {
  shell::on_run_event(*h_.app, tk::RunEvent{tk::RunEvent::Kind::Opened, {"velkos://dictate"}, 0});
  EXPECT_EQ(take(), Json({"velkos://dictate"}));
}

TEST_F(LinksTest, QueueLinksFromTheIntentsModule) {
  links::queue_links(*h_.app, {"velkos://focus?minutes=25"});
  EXPECT_EQ(events(), std::vector<std::string>{"velkos://link"});
  EXPECT_EQ(take(), Json({"velkos://focus?minutes=25"}));
}
