// xml2json: converts one XML document read from standard input with the plug-in's Xml2Json and writes
// the JSON text, followed by a line feed, to standard output, so that a UI developer can see what a
// ".svc" reply or an event looks like to the browser. Exit status 1 when no JSON can be built.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "json/Xml2Json.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        (help ? std::cout : std::cerr)
            << "usage: xml2json < document.xml\n"
            << "Writes the JSON the plug-in sends to a browser for the document.\n";
        return help ? 0 : 2;
    }
    std::ios::sync_with_stdio(false);
    const std::string xml((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
        std::cerr << "xml2json: cannot read standard input\n";
        return 1;
    }
    Xml2Json converter;
    const std::string json = converter.convert(xml);
    if (json.empty()) {
        std::cerr << "xml2json: no JSON can be built from this document\n";
        return 1;
    }
    std::cout << json << '\n';
    return std::cout.good() ? 0 : 1;
}
