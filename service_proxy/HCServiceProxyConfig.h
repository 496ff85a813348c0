// HCServiceProxyConfig: the built-in catalogue of update-service operations the HTML interface may call:
// for each key (a ".svc" path without that ending) the operation name, the XML request template with its
// "{name}" placeholders and the functor class serving it. Filled by the constructor and never changed,
// so one catalogue may be read from any number of threads without a lock.
#pragma once

#include <map>
#include <string>
#include <vector>

struct HCServiceProxyConfigEntry {
    std::string operation;
    std::string xmlTemplate;
    std::string functorClass;
};

class HCServiceProxyConfig {
  public:
    // Fills the catalogue from the built-in table.
    HCServiceProxyConfig();

    // A copy of the key's entry; throws HCServiceProxyConfigNotFoundException carrying the key.
    HCServiceProxyConfigEntry getEntry(const std::string& key) const;
    // Every key, in byte-wise order.
    std::vector<std::string> getKeys() const;

  private:
    std::map<std::string, HCServiceProxyConfigEntry> entries;
};
