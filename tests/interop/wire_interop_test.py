#!/usr/bin/python3
"""Interoperability of the tunnel stream wrappers with independent implementations.

Encryption against the openssl command-line tool (PBKDF2 and AES-128-CFB); Snappy framing against
python-snappy's StreamCompressor/StreamDecompressor. Run with Debian's /usr/bin/python3:
    wire_interop_test.py PATH/TO/wire_interop_tool
"""

import os
import subprocess
import sys
import unittest

import snappy.snappy as snappy_impl

TOOL = None
SALT = "phx"


# python-snappy's C CRC-32C helper breaks on Python 3.11 (PY_SSIZE_T_CLEAN); the framing logic
# under test stays python-snappy's, only the checksum function is replaced.
def _make_crc32c_table():
    table = []
    for b in range(256):
        crc = b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
        table.append(crc)
    return table


_CRC_TABLE = _make_crc32c_table()


def _crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = (crc >> 8) ^ _CRC_TABLE[(crc ^ b) & 0xFF]
    return crc ^ 0xFFFFFFFF


snappy_impl._crc32c = _crc32c


def tool(*args, data=b""):
    result = subprocess.run([TOOL, *args], input=data, capture_output=True, check=False)
    return result.returncode, result.stdout, result.stderr.decode()


def openssl(*args, data=b""):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


class Crc32cTest(unittest.TestCase):
    def test_check_value(self):
        self.assertEqual(_crc32c(b"123456789"), 0xE3069283)


class EncryptionInteropTest(unittest.TestCase):
    KEY = "tunnel token \u00e9"
    PLAIN = bytes(range(256)) * 41 + b"tail"  # not a multiple of the block size

    def openssl_key(self):
        out = openssl("kdf", "-keylen", "16", "-kdfopt", "digest:SHA1",
                      "-kdfopt", "pass:" + self.KEY, "-kdfopt", "salt:" + SALT,
                      "-kdfopt", "iter:64", "PBKDF2")
        return out.decode().strip().replace(":", "").lower()

    def test_key_derivation_matches(self):
        rc, out, err = tool("key", SALT, self.KEY)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode().strip(), self.openssl_key())

    def test_openssl_ciphertext_decrypts_with_our_reader(self):
        iv = os.urandom(16)
        cipher = openssl("enc", "-aes-128-cfb", "-K", self.openssl_key(), "-iv", iv.hex(),
                         data=self.PLAIN)
        rc, out, err = tool("decrypt", SALT, self.KEY, data=iv + cipher)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, self.PLAIN)

    def test_our_writer_output_decrypts_with_openssl(self):
        rc, out, err = tool("encrypt", SALT, self.KEY, data=self.PLAIN)
        self.assertEqual(rc, 0, err)
        iv, cipher = out[:16], out[16:]
        plain = openssl("enc", "-d", "-aes-128-cfb", "-K", self.openssl_key(), "-iv", iv.hex(),
                        data=cipher)
        self.assertEqual(plain, self.PLAIN)

    def test_short_iv_is_an_error(self):
        rc, _, err = tool("decrypt", SALT, self.KEY, data=os.urandom(15))
        self.assertNotEqual(rc, 0)
        self.assertIn("unexpected EOF", err)


class SnappyInteropTest(unittest.TestCase):
    COMPRESSIBLE = b"the quick brown fox jumps over the lazy dog. " * 3000
    RANDOM = os.urandom(70000)

    def test_our_frames_read_by_python_snappy(self):
        data = self.COMPRESSIBLE + self.RANDOM
        rc, framed, err = tool("frame", "1000", "7", "65536", "100000", data=data)
        self.assertEqual(rc, 0, err)
        types = chunk_types(framed)
        self.assertIn(0x00, types)
        self.assertIn(0x01, types)
        self.assertEqual(types.count(0xFF), 1)
        self.assertEqual(snappy_impl.StreamDecompressor().decompress(framed), data)

    def test_python_snappy_frames_read_by_us(self):
        compressor = snappy_impl.StreamCompressor()
        framed = compressor.add_chunk(self.COMPRESSIBLE[:60000])          # compressed chunk
        framed += compressor.add_chunk(self.RANDOM[:5000], compress=False)  # stored chunk
        framed += compressor.add_chunk(self.COMPRESSIBLE)                 # several chunks
        self.assertIn(0x00, chunk_types(framed))
        self.assertIn(0x01, chunk_types(framed))
        rc, out, err = tool("unframe", data=framed)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, self.COMPRESSIBLE[:60000] + self.RANDOM[:5000] + self.COMPRESSIBLE)

    def test_corrupted_crc_is_rejected(self):
        framed = bytearray(snappy_impl.StreamCompressor().add_chunk(b"hello world" * 100))
        framed[10 + 4] ^= 0x01  # first checksum byte of the first data chunk
        rc, _, err = tool("unframe", data=bytes(framed))
        self.assertNotEqual(rc, 0)
        self.assertIn("snappy: corrupt input", err)


def chunk_types(framed):
    types, at = [], 0
    while at + 4 <= len(framed):
        types.append(framed[at])
        at += 4 + int.from_bytes(framed[at + 1:at + 4], "little")
    return types


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
