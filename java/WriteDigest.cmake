# Writes LIBRARY.sha256: the SHA-256 of LIBRARY in lower-case hex, which
# NativeLibrary checks the extracted copy against before loading it.
file(SHA256 "${LIBRARY}" digest)
file(WRITE "${LIBRARY}.sha256" "${digest}\n")
