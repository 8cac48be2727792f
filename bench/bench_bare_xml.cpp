// A bare Xerces-C++ program for bench_parse: parses a file into a DOM document and walks every
// node, touching each text, then prints how many elements and characters it saw.
#include <cstdio>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_bare_xml FILE\n");
        return 2;
    }
    xercesc::XMLPlatformUtils::Initialize();
    unsigned long elements = 0;
    unsigned long characters = 0;
    {
        xercesc::XercesDOMParser parser;
        parser.parse(argv[1]);
        const xercesc::DOMNode* node = parser.getDocument();
        while (node) {
            if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE)
                ++elements;
            else if (const XMLCh* value = node->getNodeValue())
                characters += xercesc::XMLString::stringLen(value);
            if (const xercesc::DOMNode* child = node->getFirstChild()) {
                node = child;
                continue;
            }
            while (node && !node->getNextSibling())
                node = node->getParentNode();
            if (node)
                node = node->getNextSibling();
        }
    }
    xercesc::XMLPlatformUtils::Terminate();
    std::printf("%lu elements, %lu characters\n", elements, characters);
    return 0;
}
