"""What the seed scripts of this folder share: the video packets of an FLV
clip and a writer into one corpus folder of fuzz/corpus."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def flv_video(path):
    """(time, composition offset, key, payload size) of each AVC NALU packet."""
    data = open(path, 'rb').read()
    at = struct.unpack('>I', data[5:9])[0] + 4
    packets = []
    while at + 11 <= len(data):
        kind = data[at]
        length = int.from_bytes(data[at + 1:at + 4], 'big')
        time = int.from_bytes(data[at + 4:at + 7], 'big') | data[at + 7] << 24
        body = data[at + 11:at + 11 + length]
        if kind == 9 and len(body) >= 5 and body[1] == 1:
            cts = int.from_bytes(body[2:5], 'big')
            packets.append((time, cts, body[0] >> 4 == 1, len(body) - 5))
        at += 11 + length + 4
    return packets


def corpus_writer(target):
    out = os.path.join(here, '..', '..', '..', 'fuzz', 'corpus', target)
    os.makedirs(out, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
    return write
