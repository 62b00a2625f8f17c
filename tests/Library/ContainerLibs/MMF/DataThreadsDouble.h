/*
 * CDataThreadsDouble stores each block once, as an SBlock keyed by id in m_blocks. CBlock handles
 * read and write those blocks with their own positions. Each NewBlock or GetBlock makes a new
 * handle, owned in m_handles until the handle's Release. Threads made by the Create calls, and the
 * single header thread, are owned in m_threads for the double's life. Retain and Release change
 * block reference counts along a chain linked through each block's user data, and Payload and
 * Segment read such chains back as bytes.
 */
#pragma once

// A data-threads object for the tests: blocks are byte vectors with ids,
// user data and reference counts, as the streaming output keeps them. It
// serves initialisation data (every block's payload) and segments (the
// payload after the head block) the way the DASH output does. A block may
// count its bytes without keeping them (for sizes past 4 GiB), and writes
// may be made to fail.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/MMFDataThreads.h"

namespace MMFTest
{
class CDataThreadsDouble : public MMF::CMMFDataThreadsObject
{
public:
    // The stored state of one block id; every handle to that id shares these bytes, while
    // positions stay per handle.
    struct SBlock
    {
        // Bytes held at the front of each block before the payload; writing starts after them, and
        // Payload and CopyTo leave them out.
        uint32_t reserve = 0;
        std::vector<uint8_t> bytes;  // the reserve included
        uint64_t countedSize = 0;    // count-only blocks
        bool countOnly = false;
        bool committed = false;
        // Set to 1 on commit, raised by Retain and lowered by Release; the block is erased once it
        // reaches 0 or less, so an uncommitted block goes on its first Release.
        int references = 0;
        // Returned by GetBlockData; the chain's next id is read from here by MMFGetNextBlockId.
        uint8_t userData[64] = {};
    };


    // A handle onto one block id with a private position; two handles to the same block do not
    // share positions.
    class CBlock final : public MMF::CMMFBlockObject
    {
    public:
        // Starting at the reserve means payload writes never overwrite it.
        CBlock(CDataThreadsDouble& owner, uint32_t id) : m_owner(owner), m_id(id) { m_position = Block().reserve; }
        // Looks the block up on every call, so a handle whose block was erased throws from at.
        SBlock& Block() { return *m_owner.m_blocks.at(m_id); }
        uint32_t Write(const void* data, uint32_t size) override
        {
            // With m_failWrites set, every write answers 29 and changes nothing.
            if (m_owner.m_failWrites) return 29;
            SBlock& b = Block();
            // Count-only blocks just advance the position and keep the furthest end as their size;
            // e.g. reserve 8, then writes of 10 and 5, leave countedSize 23.
            if (b.countOnly)
            {
                m_position += size;
                if (m_position > b.countedSize) b.countedSize = m_position;
                return 0;
            }
            // Grows the vector to cover the write; after a SetPosition past the end, resize fills
            // the gap with zeros.
            if (m_position + size > b.bytes.size()) b.bytes.resize(m_position + size);
            // A zero-size write skips memcpy, so a null data pointer is never passed to it.
            if (size != 0) std::memcpy(b.bytes.data() + m_position, data, size);
            m_position += size;
            return 0;
        }
        uint32_t Read(void* data, uint32_t size) override
        {
            SBlock& b = Block();
            // Count-only blocks and reads past the stored bytes answer 101 and leave the position
            // unchanged.
            if (b.countOnly || m_position + size > b.bytes.size()) return 101;
            std::memcpy(data, b.bytes.data() + m_position, size);
            m_position += size;
            return 0;
        }
        uint32_t SetPosition(uint64_t position) override
        {
            m_position = position;
            return 0;
        }
        uint32_t Skip(int64_t distance) override
        {
            m_position += distance;
            return 0;
        }
        uint32_t GetPosition(uint64_t* position) override
        {
            *position = m_position;
            return 0;
        }
        // Appends this block's payload, reserve excluded, at the end of the other block, which is
        // assumed to be a CBlock of this double. The target's position is moved to its end even
        // when a count-only source makes the copy answer 50.
        uint32_t CopyTo(MMF::CMMFBlockObject* other) override
        {
            SBlock& b = Block();
            CBlock* to = static_cast<CBlock*>(other);
            uint64_t end = 0;
            to->GetSize(&end);
            to->SetPosition(end);
            if (b.countOnly) return 50;
            return to->Write(b.bytes.data() + b.reserve, static_cast<uint32_t>(b.bytes.size() - b.reserve));
        }
        uint32_t GetSize(uint64_t* size) override
        {
            SBlock& b = Block();
            *size = b.countOnly ? (b.countedSize > b.reserve ? b.countedSize : b.reserve) : b.bytes.size();
            return 0;
        }
        uint32_t Release() override
        {
            // Destroys this handle, so it must not be touched after Release; the block itself
            // stays stored.
            m_owner.m_handles.erase(this);
            return 0;
        }
        uint32_t Id() const { return m_id; }

    private:
        CDataThreadsDouble& m_owner;
        uint32_t m_id;
        uint64_t m_position;
    };

    // Makes blocks with its reserve; a large thread makes count-only blocks when m_countOnlyMedia
    // is set.
    class CThread final : public MMF::CMMFDataThreadObject
    {
    public:
        CThread(CDataThreadsDouble& owner, uint32_t reserve, bool large)
            : m_owner(owner), m_reserve(reserve), m_large(large)
        {
        }
        uint32_t NewBlock(MMF::CMMFBlockObject** block, uint32_t* id) override
        {
            if (m_owner.m_failNewBlock) return 29;
            // Ids start at 1 and come from one counter shared by all threads, so 0 never names a
            // block.
            const uint32_t n = ++m_owner.m_nextId;
            std::unique_ptr<SBlock> b(new SBlock);
            b->reserve = m_reserve;
            b->bytes.assign(m_reserve, 0);
            // Read when the block is made, so changing m_countOnlyMedia later affects only new
            // blocks.
            b->countOnly = m_large && m_owner.m_countOnlyMedia;
            b->countedSize = m_reserve;
            m_owner.m_blocks[n] = std::move(b);
            *block = m_owner.Handle(n);
            *id = n;
            return 0;
        }
        uint32_t GetBlock(uint32_t id, MMF::CMMFBlockObject** block) override
        {
            if (m_owner.m_blocks.count(id) == 0) return 29;
            *block = m_owner.Handle(id);
            return 0;
        }
        uint32_t CommitBlock(MMF::CMMFBlockObject* block) override
        {
            SBlock& b = static_cast<CBlock*>(block)->Block();
            b.committed = true;
            b.references = 1;
            return 0;
        }
        // The handle is released before its block is erased, so it never points at a missing
        // block.
        uint32_t DiscardBlock(MMF::CMMFBlockObject* block) override
        {
            const uint32_t id = static_cast<CBlock*>(block)->Id();
            block->Release();
            m_owner.m_blocks.erase(id);
            return 0;
        }
        // Only counts the release; the thread object lives on in m_threads until the double is
        // destroyed.
        uint32_t Release() override
        {
            ++m_owner.m_releasedThreads;
            return 0;
        }
        bool IsLarge() const { return m_large; }

    private:
        CDataThreadsDouble& m_owner;
        uint32_t m_reserve;
        bool m_large;
    };

    uint32_t CreateDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread) override
    {
        return Create(reserve, false, thread);
    }
    uint32_t CreateLargeBlocksDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread) override
    {
        return Create(reserve, true, thread);
    }
    uint32_t CreateOtherDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread) override
    {
        return Create(reserve, false, thread);
    }
    uint32_t GetHeaderDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread) override
    {
        // Made on the first call with that call's reserve; later calls get the same thread
        // whatever reserve they pass.
        if (m_header == nullptr) m_header = Make(reserve, false);
        *thread = m_header;
        return 0;
    }
    void* GetBlockData(uint32_t id) override
    {
        auto it = m_blocks.find(id);
        return it == m_blocks.end() ? nullptr : it->second->userData;
    }
    uint32_t Retain(uint32_t id) override
    {
        auto it = m_blocks.find(id);
        if (it == m_blocks.end()) return 29;
        ++it->second->references;
        return 0;
    }
    // Walks the chain from id, lowering each block's count. A missing id stops the walk with 29,
    // and blocks before it stay released. Example: a head with 2 references followed by a block
    // with 1 leaves the head at 1 and erases the second block.
    uint32_t Release(uint32_t id) override
    {
        while (id != 0)
        {
            auto it = m_blocks.find(id);
            if (it == m_blocks.end()) return 29;
            // The next id is taken before the block may be erased along with its user data.
            const uint32_t next = MMF::MMFGetNextBlockId(it->second->userData);
            if (--it->second->references <= 0) m_blocks.erase(it);
            id = next;
        }
        return 0;
    }

    // The payload of the chain from `first` on.
    std::vector<uint8_t> Payload(uint32_t first)
    {
        std::vector<uint8_t> out;
        // Stops at id 0 or at the first id that is no longer stored.
        for (uint32_t id = first; id != 0;)
        {
            auto it = m_blocks.find(id);
            if (it == m_blocks.end()) break;
            const SBlock& b = *it->second;
            out.insert(out.end(), b.bytes.begin() + b.reserve, b.bytes.end());
            id = MMF::MMFGetNextBlockId(b.userData);
        }
        return out;
    }
    // The served bytes of a segment: the payload after its head block.
    std::vector<uint8_t> Segment(uint32_t head)
    {
        // The head block is skipped, and the segment starts at the block its user data names next;
        // head 0 gives no bytes.
        return head == 0 ? std::vector<uint8_t>() : Payload(MMF::MMFGetNextBlockId(GetBlockData(head)));
    }
    MMF::SMMFSegmentDescription Description(uint32_t head) { return MMF::MMFGetSegmentDescription(GetBlockData(head)); }
    size_t LiveBlocks() const { return m_blocks.size(); }
    size_t OpenHandles() const { return m_handles.size(); }

    bool m_failWrites = false;
    bool m_failNewBlock = false;
    bool m_countOnlyMedia = false;
    int m_releasedThreads = 0;

private:
    // Each call makes a new handle, owned by m_handles until that handle's Release.
    MMF::CMMFBlockObject* Handle(uint32_t id)
    {
        std::unique_ptr<CBlock> h(new CBlock(*this, id));
        CBlock* raw = h.get();
        m_handles[raw] = std::move(h);
        return raw;
    }
    CThread* Make(uint32_t reserve, bool large)
    {
        m_threads.emplace_back(new CThread(*this, reserve, large));
        return m_threads.back().get();
    }
    uint32_t Create(uint32_t reserve, bool large, MMF::CMMFDataThreadObject** thread)
    {
        *thread = Make(reserve, large);
        return 0;
    }

    uint32_t m_nextId = 0;
    std::map<uint32_t, std::unique_ptr<SBlock>> m_blocks;
    // Keyed by raw pointer so CBlock::Release can erase its own entry through this.
    std::map<CBlock*, std::unique_ptr<CBlock>> m_handles;
    std::vector<std::unique_ptr<CThread>> m_threads;
    CThread* m_header = nullptr;
};
} // namespace MMFTest
