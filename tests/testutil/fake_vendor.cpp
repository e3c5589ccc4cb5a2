/*
 * Starts the Python fake vendor script in a temporary folder, first making a throwaway CA and
 * server certificate with openssl when TLS is wanted, and learns the port the script picked. The
 * script writes that port to one file and appends each request it gets as a JSON line to another.
 * The constructor polls the first file, and Requests parses the second. Construction throws when a
 * setup step fails or no port appears, so a FakeVendor that exists has a port to connect to.
 */
#include "testutil/fake_vendor.h"

#include <sstream>
#include <stdexcept>

namespace ovelis::testutil {

namespace {

// Runs one setup command to its end and turns a start failure, a nonzero exit or a 60-second
// timeout into an exception carrying the first two arguments and the command's stderr. Every
// caller here passes at least two arguments.
void runOK(const std::vector<std::string>& argv, const std::string& dir) {
  Process p(argv, {}, dir);
  auto rc = p.Wait(std::chrono::seconds(60));
  if (!rc || *rc != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + p.Stderr());
}


}  // namespace

std::string TestsDir() { return OVELIS_TESTS_DIR; }

FakeVendor::FakeVendor(bool tls) : tls_(tls) {
  const std::string& d = dir_.Path();
  std::vector<std::string> argv = {"/usr/bin/python3", TestsDir() + "/testutil/fake_vendor.py", d + "/port",
                                   d + "/requests.jsonl"};
  if (tls) {
    const std::string ossl = "/usr/bin/openssl";
    ca_ = d + "/ca.pem";
    // The CA is self-signed with CA:TRUE and may sign certificates, so a client given CAFile() can
    // verify the server certificate that the next two commands create and sign with it.
    runOK({ossl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           d + "/ca.key", "-out", ca_, "-days", "2", "-subj", "/CN=Ovelis Test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          d);
    runOK({ossl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=127.0.0.1"},
          d);
    WriteFile(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    runOK({ossl, "x509", "-req", "-in", d + "/srv.csr", "-CA", ca_, "-CAkey", d + "/ca.key", "-CAcreateserial",
           "-out", d + "/srv.pem", "-days", "2", "-extfile", d + "/ext.cnf"},
          d);
    argv.insert(argv.end(), {"--tls", d + "/srv.pem", d + "/srv.key"});
  }
  proc_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, d);
  // The wait also ends as soon as the script exits, so a crash is reported at once with its stderr
  // instead of after 30 seconds. Because an exit counts as success for WaitUntil, the port file is
  // checked again afterwards.
  if (!WaitUntil([&] { return !ReadFile(d + "/port").empty() || proc_->Wait(std::chrono::milliseconds(1)); },
                 std::chrono::seconds(30)) ||
      ReadFile(d + "/port").empty()) {
    throw std::runtime_error("fake vendor did not start: " + proc_->Stderr());
  }
  port_ = std::stoi(ReadFile(d + "/port"));
}

std::string FakeVendor::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeVendor::RecordText() const { return ReadFile(dir_.Path() + "/requests.jsonl"); }

// Lines that do not parse, such as a partly written last line, are skipped: parsing with
// exceptions off gives a discarded value instead of throwing.
std::vector<nlohmann::json> FakeVendor::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(RecordText());
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

}  // namespace ovelis::testutil
