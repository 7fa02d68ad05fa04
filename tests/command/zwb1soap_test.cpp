// The SOAP client call against a local HTTP stub: what it sends, which answers count as
// success, and its failures.
#include "foundation/platform/zwb1soap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/cmxeditsit_httpstub.h"

namespace {

// An array, not a pointer, so that sizeof kEnvelope - 1 gives the length without the closing NUL.
const char kEnvelope[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body><QX_SQL><sql>SELECT 1</sql></QX_SQL></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// A null response and one of length zero leave the same text in answer, so responseNull tells them
// apart.
struct Call {
  int status;
  std::string answer;
  bool responseNull;
};

// Makes one call, checks what holds for every outcome, and copies the response so that tests need
// not free it.
Call post(const std::string& endpoint, const std::string& request = kEnvelope) {
  // Both outputs start with values that are no valid result, so the checks below notice a call
  // that leaves length unset on failure.
  char* response = reinterpret_cast<char*>(1);
  int length = -1;
  int status = ZWB1_SoapRequest(endpoint.c_str(), request.data(),
                                static_cast<unsigned int>(request.size()), &response, &length,
                                ZWB1_SOAP_TEXT);
  Call call{status, "", response == nullptr};
  if (response != nullptr) {
    // The length, not a search for a NUL, sets the end of the copy. The byte after it must still
    // be a NUL, and the buffer belongs to the caller, who releases it with free.
    call.answer.assign(response, length);
    EXPECT_EQ(response[length], '\0');
    std::free(response);
  } else {
    EXPECT_EQ(length, 0);
  }
  return call;
}

TEST(Zwb1Soap, PostsTheEnvelopeWithSoapHeadersAndReturnsTheWholeAnswer) {
  // Large enough to arrive in several pieces, with a NUL-free binary-looking tail.
  std::string body = std::string("<SOAP-ENV:Envelope><SOAP-ENV:Body>") +
                     std::string(200000, 'x') + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  CmxHttpStub stub([&](const CmxHttpStub::Request&) { return CmxHttpStub::Answer{200, body}; });
  Call call = post(stub.url());
  ASSERT_EQ(call.status, 0);
  EXPECT_EQ(call.answer, body);

  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0].head;
  EXPECT_EQ(head.rfind("POST /websql HTTP/1.1", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/xml; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("SOAPAction: \"\"\r\n"), std::string::npos) << head;
  // An Expect header would ask the server for an interim reply before the body is sent, and the
  // call must not depend on one.
  EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
  EXPECT_EQ(requests[0].body, kEnvelope);
}

TEST(Zwb1Soap, JudgesAnswersByStatusAndEnvelope) {
  struct Case {
    const char* name;
    int httpStatus;
    std::string body;
    bool success;
  };
  // A 2xx status is enough for success. With any other status here, the body must contain an
  // Envelope element, with or without a prefix; "EnvelopeX" in text and the element "Envelopes" do
  // not count. A SOAP fault sent with status 500 is thus a successful exchange, and reading the
  // fault is left to the caller.
  const Case cases[] = {
      {"2xx without envelope", 204, "", true},
      {"fault with 500", 500,
       "<SOAP-ENV:Envelope><SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>"
       "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>",
       true},
      {"fault without prefix", 500, "<Envelope><Body><Fault/></Body></Envelope>", true},
      {"404 page", 404, "<html><body>not here</body></html>", false},
      {"500 mentioning Envelope only as text", 500, "<p>EnvelopeX</p><Envelopes/>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmxHttpStub stub([&](const CmxHttpStub::Request&) {
      return CmxHttpStub::Answer{c.httpStatus, c.body};
    });
    Call call = post(stub.url());
    if (c.success) {
      EXPECT_EQ(call.status, 0);
      EXPECT_EQ(call.answer, c.body);
    } else {
      // The page is not handed over on an HTTP error: the caller gets the status and a null
      // response.
      EXPECT_EQ(call.status, ZWB1_SOAP_HTTP_ERROR);
      EXPECT_TRUE(call.responseNull);
    }
  }
}

TEST(Zwb1Soap, RefusesEndpointsThatAreNotHttp) {
  // Other schemes and an address without a scheme get their own status, distinct from a failed
  // connection.
  for (const char* endpoint : {"ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1:8181", ""}) {
    SCOPED_TRACE(endpoint);
    Call call = post(endpoint);
    EXPECT_EQ(call.status, ZWB1_SOAP_REFUSED);
    EXPECT_TRUE(call.responseNull);
  }
}

TEST(Zwb1Soap, ConnectionRefusedIsATransportFailure) {
  std::string url;
  {
    // The stub lives only inside this block, so its URL is left without a listener when the call
    // is made.
    CmxHttpStub stub([](const CmxHttpStub::Request&) { return CmxHttpStub::Answer{}; });
    url = stub.url();
  }
  Call call = post(url);
  EXPECT_EQ(call.status, ZWB1_SOAP_TRANSPORT);
  EXPECT_TRUE(call.responseNull);
}

TEST(Zwb1Soap, SilentPeerEndsAtTheRouteTimeout) {
  // Set in the test's own process, where the call reads it. Without it the wait would be the
  // default of 30 seconds.
  setenv("ZWB_ROUTE_TIMEOUT", "1", 1);
  CmxHttpStub stub([](const CmxHttpStub::Request&) {
    CmxHttpStub::Answer answer;
    answer.silent = true;
    return answer;
  });
  Call call = post(stub.url());
  // Removed before the checks, so that later tests in this process see the default again.
  unsetenv("ZWB_ROUTE_TIMEOUT");
  EXPECT_EQ(call.status, ZWB1_SOAP_TRANSPORT);
  EXPECT_TRUE(call.responseNull);
}

TEST(Zwb1Soap, FailuresSayWhy) {
  std::string closed;
  {
    CmxHttpStub gone([](const CmxHttpStub::Request&) { return CmxHttpStub::Answer{}; });
    closed = gone.url();
  }
  CmxHttpStub notFound([](const CmxHttpStub::Request&) {
    return CmxHttpStub::Answer{404, "<html>not here</html>"};
  });
  CmxHttpStub silent([](const CmxHttpStub::Request&) {
    CmxHttpStub::Answer answer;
    answer.silent = true;
    return answer;
  });
  struct Case {
    const char* name;
    std::string endpoint;
    int status;
    // The reason alone, without the URL; the caller is the one to add the endpoint to its message.
    std::string failure;
  };
  // The malformed URL has an http scheme, so it is not refused like the ftp one but counts as a
  // transport failure, although its text names the URL as the cause.
  const Case cases[] = {
      {"connection refused", closed, ZWB1_SOAP_TRANSPORT, "connection refused"},
      {"time-out", silent.url(), ZWB1_SOAP_TRANSPORT,
       "no answer within 1 second (ZWB_ROUTE_TIMEOUT)"},
      {"HTTP status", notFound.url(), ZWB1_SOAP_HTTP_ERROR,
       "HTTP status 404 without a SOAP envelope"},
      {"not http", "ftp://127.0.0.1/x", ZWB1_SOAP_REFUSED, "not an http or https URL"},
      {"malformed", "http://127.0.0.1:1:2/x", ZWB1_SOAP_TRANSPORT, "not a valid URL"},
  };
  setenv("ZWB_ROUTE_TIMEOUT", "1", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* response = nullptr;
    int length = 0;
    // A marker that each failure must overwrite and that the successful call at the end must leave
    // alone.
    std::string failure = "unchanged";
    EXPECT_EQ(ZWB1_SoapRequest(c.endpoint.c_str(), kEnvelope, sizeof kEnvelope - 1, &response,
                               &length, ZWB1_SOAP_TEXT, &failure),
              c.status);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(response, nullptr);
  }
  unsetenv("ZWB_ROUTE_TIMEOUT");

  // Success leaves the text as it was.
  CmxHttpStub ok([](const CmxHttpStub::Request&) {
    return CmxHttpStub::Answer{200, "<Envelope/>"};
  });
  char* response = nullptr;
  int length = 0;
  std::string failure = "unchanged";
  ASSERT_EQ(ZWB1_SoapRequest(ok.url().c_str(), kEnvelope, sizeof kEnvelope - 1, &response, &length,
                             ZWB1_SOAP_TEXT, &failure),
            0);
  std::free(response);
  EXPECT_EQ(failure, "unchanged");
}

TEST(Zwb1Soap, TimeoutComesFromTheEnvironment) {
  struct Case {
    const char* value;
    int seconds;
  };
  // Only a whole positive number is taken: 5 gives 5 seconds, while 0, -3 and "12s" with its
  // trailing letter fall back to 30, as an unset variable does.
  const Case cases[] = {{nullptr, 30}, {"5", 5}, {"0", 30}, {"-3", 30}, {"12s", 30}, {"", 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // setenv needs a string, so the null case stands for an unset variable and removes it instead.
    if (c.value) {
      setenv("ZWB_ROUTE_TIMEOUT", c.value, 1);
    } else {
      unsetenv("ZWB_ROUTE_TIMEOUT");
    }
    // The new value shows at once in each round, so the variable is read on every call and not
    // kept from the first.
    EXPECT_EQ(ZWB1_SoapTimeout(), c.seconds);
  }
  unsetenv("ZWB_ROUTE_TIMEOUT");
}

}  // namespace
