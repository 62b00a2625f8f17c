// Work queued on a transcoder connection that has already closed: the
// manager chooses a connection under its lock and queues outside it, and a
// stream ends its session from its own worker, so either can come after the
// connection's close has emptied its queues. Such a request must still end
// as the close would have ended it (nothing is left unreleased and the
// server's stop does not wait for it forever).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Transcoder/CTranscoderConnection.h"

namespace {

class FakeOwner : public ITranscoderConnectionOwner, public ITranscoderChunkRelease {
public:
    CThreadPool* GetThreadPool() override { return nullptr; }  // events are not run
    const char* GetServerName() override { return "tavo"; }
    STranscoderRequest* NewRequest(int kind) override
    {
        STranscoderRequest* r = new STranscoderRequest;
        r->kind = kind;
        live++;
        return r;
    }
    void FreeRequest(STranscoderRequest* r) override
    {
        if (r->link != nullptr)
            r->link->Release();
        delete r;
        live--;
    }
    void OnConnectionAccepted(CTranscoderConnection*, uint32_t) override {}
    bool OnConnectionReconnecting(CTranscoderConnection*) override { return false; }
    void OnConnectionReconnected(CTranscoderConnection*) override {}
    void OnConnectionReconnectFailed(CTranscoderConnection*) override {}
    void OnConnectionClosed(CTranscoderConnection*) override { calls.push_back("closed"); }
    void OnConnectionRemoved(CTranscoderConnection*) override { calls.push_back("removed"); }
    void CompleteSession(CTranscoderConnection*, STranscoderRequest*, CTranscoderSessionLink* link) override
    {
        calls.push_back(link == nullptr ? "session failed" : "session made");
    }
    void SessionRemoved(CTranscoderConnection*, const STranscoderRequest&) override
    {
        calls.push_back("session removed");
    }
    void OnStatistics(CTranscoderConnection*, STranscoderRequest*, STranscoderStatistics* result, bool failed) override
    {
        calls.push_back(failed && result == nullptr ? "statistics failed" : "statistics");
    }
    bool TransferSession(CTranscoderConnection*, STranscoderRequest*) override { return false; }
    void ArmConnectionTimer(CTranscoderConnection*, uint64_t) override {}
    void ReleaseChunk(SMediaChunk* chunk) override { delete chunk; }

    int live = 0;  // requests handed out and not freed
    std::vector<std::string> calls;
};

TEST(CTranscoderConnectionClose, WorkQueuedAfterTheCloseIsDroppedAtOnce)
{
    FakeOwner owner;
    CTranscoderConnection* connection = TrackedConstruct<CTranscoderConnection>(TAVO_HERE, &owner, &owner);
    STranscoderConnectionSettings settings = {};
    ASSERT_TRUE(connection->Init("127.0.0.1", 9, 0, 0, nullptr, 1, 1, settings));
    connection->OnEvent(RUNNABLE_EVENT_CLOSE, nullptr);
    ASSERT_EQ(kTranscoderClosed, connection->GetState());
    ASSERT_EQ((std::vector<std::string>{"closed", "removed"}), owner.calls);
    owner.calls.clear();

    struct Case {
        int kind;
        bool withLink;
        std::vector<std::string> calls;
    } cases[] = {
        // The delete of a session whose stream ended late.
        {kTranscoderRequestDelete, false, {}},
        // A statistics round that picked this connection: a failed answer.
        {kTranscoderRequestStatistics, false, {"statistics failed"}},
        // A new session: it fails at once.
        {kTranscoderRequestCreate, false, {"session removed", "session failed"}},
        // A session handed over from another connection: its link closes.
        {kTranscoderRequestCreate, true, {"session removed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        STranscoderRequest* request = owner.NewRequest(c.kind);
        CTranscoderSessionLink* link = nullptr;
        if (c.withLink) {
            link = new CTranscoderSessionLink(&owner, false);
            ASSERT_TRUE(link->Init(connection));
            link->AddRef();
            request->link = link;  // the request's reference
        }
        connection->QueueRequest(request);
        EXPECT_EQ(0, owner.live) << "the request was kept by a closed connection";
        EXPECT_EQ(c.calls, owner.calls);
        owner.calls.clear();
        if (link != nullptr) {
            EXPECT_TRUE(link->IsClosed());
            link->Release();
        }
    }
    connection->Release();
}

}  // namespace
