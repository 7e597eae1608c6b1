// SoapExchange against a real SOAP 1.1 service (spyne).
#include <gtest/gtest.h>

#include <string>

#include "net/SoapExchange.h"
#include "tests/peers/PeerProcess.h"

namespace envoy {
namespace {

using testing::PeerProcess;
using testing::ScratchDirectory;

// Drives SoapExchange over HTTP against the service that soap_peer.py starts, to pin down what
// counts as an answer. An HTTP 500 carrying a SOAP fault still makes Call succeed and hands back
// the body, while a service slower than the client's wait time makes it fail with a message. The
// fixture starts the peer before each test body and leaves its address in url_. Envelope inserts
// its arguments unescaped, so callers pass ready-made XML.
std::string Envelope(const std::string& operation, const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:t=\"urn:envoy:test\"><soapenv:Body><t:" +
         operation + ">" + inner + "</t:" + operation + "></soapenv:Body></soapenv:Envelope>";
}

class SoapSpyneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(soap_.Start("soap_peer.py", scratch_.path() + "/soap", {}, &error)) << error;
    url_ = "http://127.0.0.1:" + std::to_string(soap_.port()) + "/soap";
  }
  // Declared before soap_ so that it is destroyed after it: the peer stops before its folder is
  // removed.
  ScratchDirectory scratch_;
  PeerProcess soap_;
  std::string url_;
};

TEST_F(SoapSpyneTest, NormalResponseAndFaultBothComeBackAsTheResponse) {
  HttpClient http;
  SoapExchange soap(&http);
  std::string response, type, charset, detail;
  ASSERT_TRUE(soap.Call(url_, "Echo", "utf-8", Envelope("Echo", "<t:text>h\xC3\xA9llo</t:text>"),
                        &response, &type, &charset, &detail))
      << detail;
  EXPECT_EQ(http.StatusCode(), 200);
  EXPECT_EQ(type, "TEXT/XML");
  EXPECT_EQ(charset, "utf-8");
  EXPECT_NE(response.find("EchoResponse"), std::string::npos) << response;
  EXPECT_NE(response.find("h\xC3\xA9llo"), std::string::npos) << response;

  // The same exchange object is used again, so the checks below also show that the first status
  // and body were replaced.
  ASSERT_TRUE(soap.Call(url_, "Fail", "utf-8", Envelope("Fail", "<t:text>no way</t:text>"),
                        &response, &type, &charset, &detail))
      << detail;
  EXPECT_EQ(http.StatusCode(), 500);
  EXPECT_EQ(type, "TEXT/XML");
  EXPECT_NE(response.find("Fault>"), std::string::npos) << response;
  EXPECT_NE(response.find("no way"), std::string::npos) << response;
}

TEST_F(SoapSpyneTest, SlowServiceBeyondTheWaitTimeFailsToConnect) {
  // A wait of 300 ms against an answer due after 1500 ms; the message counts in whole seconds, so
  // 300 ms reads as 1 second.
  HttpClient http(kHttpDefaultPort, 300);
  SoapExchange soap(&http);
  std::string response, type, charset, detail;
  EXPECT_FALSE(soap.Call(url_, "Slow", "utf-8", Envelope("Slow", "<t:ms>1500</t:ms>"), &response,
                         &type, &charset, &detail));
  // A time-out, told apart from a connection that could not be made.
  EXPECT_EQ(detail, "the SOAP service did not answer within 1 second");
  // Slow, but within the wait time between two network events.
  HttpClient patient(kHttpDefaultPort, 3000);
  SoapExchange soap2(&patient);
  EXPECT_TRUE(soap2.Call(url_, "Slow", "utf-8", Envelope("Slow", "<t:ms>400</t:ms>"), &response,
                         &type, &charset, &detail))
      << detail;
}

}  // namespace
}  // namespace envoy
