// A receiver's typed reply: the body text and how the front writes it. Made once, never changed, shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class Message {
  public:
    // The reply types the front knows how to write.
    enum Type : int32_t {
        XmlReply = 0,
        HtmlReply = 1,
        ServeFile = 2,
        JsonReply = 3,
        WebSocketServed = 4,
        JsonErrorReply = 5,
        XmlErrorReply = 6,
    };

    Message(int32_t type, std::string content) : content_(std::move(content)), type_(type) {}
    virtual ~Message();

    int32_t getType() const { return type_; }
    std::string getContent() const { return content_; }

  private:
    const std::string content_;
    const int32_t type_;
};

using MessagePtr = std::shared_ptr<Message>;
