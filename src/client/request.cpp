/*
 * Pairs requests with their answers on a connection that also carries broadcasts. Each request is
 * sent first and then waits in await_code, which matches on the message code alone; fence exists
 * to clear answers still owed before a code is used again.
 */
#include "client/request.h"

#include "server/clock.h"

std::unique_ptr<Message> new_message(int code)
{
    auto msg = std::make_unique<Message>();
    clear_message(*msg, code);
    return msg;
}

Answer await_code(Connection& c, uint64_t code, Message& reply, int timeout_ms,
                  PassedOver passed_over, void* context)
{
    // The deadline is fixed once, so passed-over messages use up the wait: a broadcast 3000 ms
    // into 5000 leaves 2000. A negative timeout waits without limit, and 0 returns timeout without
    // reading.
    long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        long left = timeout_ms < 0 ? -1 : deadline - monotonic_ms();
        if (timeout_ms >= 0 && left <= 0) return Answer::timeout;
        switch (c.read(reply, static_cast<int>(left))) {
        case Connection::Read::timeout: return Answer::timeout;
        case Connection::Read::closed: return Answer::closed;
        case Connection::Read::message: break;
        }
        if (reply.code == code) return Answer::received;
        // reply doubles as the read buffer, so the callback must take what it needs before the
        // next read, and after a timeout reply may hold an unrelated message.
        if (passed_over) passed_over(reply, context);
    }
}

Answer fence(Connection& c, PassedOver passed_over, void* context, int timeout_ms)
{
    if (!c.send(GETTIME, 0, 0, 0)) return Answer::closed;
    auto reply = new_message();
    return await_code(c, GETTIME, *reply, timeout_ms, passed_over, context);
}

Answer request(Connection& c, Message& msg, Message& reply, int timeout_ms, uint64_t answer_code)
{
    uint64_t code = answer_code ? answer_code : msg.code;
    if (!c.send(msg)) return Answer::closed;
    return await_code(c, code, reply, timeout_ms);
}

Answer request(Connection& c, uint64_t code, int64_t p2, int64_t p3, const char* text,
               Message& reply, int timeout_ms)
{
    if (!c.send(code, 0, p2, p3, text)) return Answer::closed;
    return await_code(c, code, reply, timeout_ms);
}

bool is_acknowledgement(const Message& reply)
{
    return reply.p2 == 1 && reply.p3 == 0 && reply.length == 0;
}

Acked request_ack(Connection& c, uint64_t code, int64_t p2, int64_t p3, const char* text, int timeout_ms)
{
    auto reply = new_message();
    if (request(c, code, p2, p3, text, *reply, timeout_ms) != Answer::received) return {Ack::no_answer};
    return {is_acknowledgement(*reply) ? Ack::done : Ack::refused};
}

bool is_no_change(const Message& reply)
{
    return reply.p2 == FAILED && reply.p3 == 99 && reply.length == 0;
}
