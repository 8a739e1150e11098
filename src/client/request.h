// Asking a server something over a connection that also carries the
// server's broadcasts: the answer is the next message with the code the
// request expects, and whatever else arrives meanwhile is passed over.
#pragma once

#include <cstdint>
#include <memory>

#include "client/connection.h"

// How long a client waits for an answer unless told otherwise.
constexpr int default_answer_ms = 5000;

enum class Answer { received, timeout, closed };

// A Message lives on the heap: with its text it is 32 KiB.
std::unique_ptr<Message> new_message(int code = 0);

// Waits for the next message with the given code into reply; other
// messages are handed to passed_over when it is given.
using PassedOver = void (*)(const Message&, void* context);
Answer await_code(Connection& c, uint64_t code, Message& reply, int timeout_ms,
                  PassedOver passed_over = nullptr, void* context = nullptr);

// A round trip that answers once the server has served everything sent
// before it: answers the connection still owed arrive first and go to
// passed_over, so none is taken later for another request's.
Answer fence(Connection& c, PassedOver passed_over = nullptr, void* context = nullptr,
             int timeout_ms = default_answer_ms);

// Sends msg and waits for the message with answer_code (msg's own code when
// answer_code is 0) into reply.
Answer request(Connection& c, Message& msg, Message& reply, int timeout_ms = default_answer_ms,
               uint64_t answer_code = 0);
Answer request(Connection& c, uint64_t code, int64_t p2, int64_t p3, const char* text,
               Message& reply, int timeout_ms = default_answer_ms);

// The acknowledgement of GO, PAUSE, SKIP, STOP, AUDIO, RET_QUEUE and the
// track status codes: the request back with p2 1, p3 0 and no text.
bool is_acknowledgement(const Message& reply);

// What became of a request that the server acknowledges: acknowledged,
// answered otherwise, or not answered at all (no answer in time, or the
// connection closed).
enum class Ack { done, refused, no_answer };
struct Acked {
    Ack outcome = Ack::no_answer;
    // True when acknowledged, for a caller that handles a refusal and no
    // answer alike.
    operator bool() const { return outcome == Ack::done; }
};
// Sends the request and tells what became of it.
Acked request_ack(Connection& c, uint64_t code, int64_t p2, int64_t p3, const char* text = "",
                  int timeout_ms = default_answer_ms);

// The playlist handler's answer for a request that changed nothing: p2
// 65535, p3 99 and no text.
bool is_no_change(const Message& reply);
