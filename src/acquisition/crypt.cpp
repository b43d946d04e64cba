#include "acquisition/crypt.h"

#include <tomcrypt.h>

int s_HashIdx = -1;
int s_PrngIdx = -1;

void initCrypto()
{
    // Debian's LibTomCrypt has no TomsFastMath provider built in; libtommath serves instead.
    ltc_mp = ltm_desc;
    if (register_prng(&sprng_desc) == -1 || register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    s_HashIdx = find_hash("sha1");
    s_PrngIdx = find_prng("sprng");
    if (s_HashIdx == -1 || s_PrngIdx == -1)
        throw crypt_exception("Error registering sha1");
}
