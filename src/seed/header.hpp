// The record layout shared with the seed library (libqzauthng) and the four functions it
// exports. This header is plain C so the library and the back end compile the same
// definitions; the static_asserts pin the layout (natural alignment, x86-64/AArch64 C rules).
#ifndef QZ_SEED_HEADER_HPP
#define QZ_SEED_HEADER_HPP

#include <stddef.h>
#include <stdint.h>

#define MAX_TOKENKEY_SIZE 64      /* bytes of an OTP secret */
#define KEY_HASH_SIZE 2           /* bytes of a secret's check value */
#define MAX_TOKENSN_LEN 32        /* characters of a serial number */
#define MAX_OCRASUITE_LEN 64      /* characters of an OCRA suite */
#define MAX_USERID_LEN 32         /* characters of a user ID */
#define MAX_PIN_LEN 32            /* characters of a PIN */
#define OTP_SIZE 11               /* characters of an OTP, with its terminator */
#define CHLG_SIZE 65              /* characters of a challenge, with its terminator */
#define MAX_PRIVATE_DATA_LEN 1024 /* bytes the library keeps for itself in a record */

#ifdef __cplusplus
extern "C" {
#endif

/* One token's OTP parameters, filled by read_pskc_rec and decode_pdata. */
typedef struct otp_pdata {
    uint32_t token_type; /* 0 HOTP, 1 TOTP, other: not an OTP token the back end takes */
    uint32_t stage1;     /* not used by the back end */
    uint32_t stage2;
    uint32_t stage3;
    uint32_t birth;
    uint32_t death;
    uint32_t algid;   /* 0 SHA1, 1 SHA256, other: not taken */
    uint32_t otp_len; /* digits of a code */
    uint32_t t0;
    uint32_t interval; /* TOTP step in seconds */
    int32_t drift;
    uint32_t auth_wnd;
    uint32_t medium_wnd;
    uint32_t sync_wnd;
    uint32_t cr_auth_wnd;
    uint32_t adj_period;
    uint32_t login_err;
    uint32_t max_repeat;
    uint32_t lock_time;
    uint32_t lock_interval;
    uint32_t drft_time;
    uint32_t last_succ;
    uint32_t puk_itv;
    uint32_t puk2_itv;
    uint32_t upresp_len;
    uint32_t st_new;
    uint64_t auth_base;
    uint64_t cr_tmbase;
    uint64_t cr_base;
    uint32_t key_len;               /* valid bytes in key */
    uint8_t key[MAX_TOKENKEY_SIZE]; /* the OTP secret, after decode_pdata */
    uint8_t key_hash[KEY_HASH_SIZE];
    char sn[MAX_TOKENSN_LEN + 1]; /* serial number, NUL-terminated UTF-8 */
    char cr_suite[MAX_OCRASUITE_LEN + 1];
    char sig_suite[MAX_OCRASUITE_LEN + 1];
    char ha_suite[MAX_OCRASUITE_LEN + 1];
    char userid[MAX_USERID_LEN + 1];
    char pin[MAX_PIN_LEN + 1];
    uint32_t k2_len;
    uint8_t k2[MAX_TOKENKEY_SIZE];
    uint8_t k2_hash[KEY_HASH_SIZE];
    uint32_t otp_lifecycle;
    uint32_t set_otp;
    char otp[OTP_SIZE];
    uint32_t chp_lifecycle;
    uint32_t set_chp;
    char chlg[CHLG_SIZE];
    char chp[OTP_SIZE];
} otp_pdata;

/* The record buffer: the token's parameters and the library's own data about it. */
typedef struct StTokenData {
    otp_pdata pdata;                          /* what the back end reads */
    char priv_data[MAX_PRIVATE_DATA_LEN + 1]; /* the library's, opaque to the back end */
} StTokenData;

/* The four functions of the library; every result is 0 on success. Texts are NUL-terminated
 * UTF-8; key_file and password may be null. */
typedef int (*init_pskc_fn)(const char* seed_file, const char* key_file, const char* password,
                            void** ctx, uint32_t* count);
typedef int (*read_pskc_rec_fn)(void* ctx, StTokenData* rec, uint32_t index);
typedef int (*decode_pdata_fn)(StTokenData* rec);
typedef int (*uninit_pskc_fn)(void* ctx);

#ifdef __cplusplus
}
#endif

/* The layout both sides rely on (offsets follow from the C rules above). */
#ifdef __cplusplus
#define QZ_SEED_ASSERT static_assert
#else
#define QZ_SEED_ASSERT _Static_assert
#endif
QZ_SEED_ASSERT(offsetof(otp_pdata, drift) == 40, "drift");
QZ_SEED_ASSERT(offsetof(otp_pdata, auth_base) == 104, "auth_base");
QZ_SEED_ASSERT(offsetof(otp_pdata, key_len) == 128, "key_len");
QZ_SEED_ASSERT(offsetof(otp_pdata, key) == 132, "key");
QZ_SEED_ASSERT(offsetof(otp_pdata, key_hash) == 196, "key_hash");
QZ_SEED_ASSERT(offsetof(otp_pdata, sn) == 198, "sn");
QZ_SEED_ASSERT(offsetof(otp_pdata, cr_suite) == 231, "cr_suite");
QZ_SEED_ASSERT(offsetof(otp_pdata, userid) == 426, "userid");
QZ_SEED_ASSERT(offsetof(otp_pdata, pin) == 459, "pin");
QZ_SEED_ASSERT(offsetof(otp_pdata, k2_len) == 492, "k2_len");
QZ_SEED_ASSERT(offsetof(otp_pdata, k2) == 496, "k2");
QZ_SEED_ASSERT(offsetof(otp_pdata, otp_lifecycle) == 564, "otp_lifecycle");
QZ_SEED_ASSERT(offsetof(otp_pdata, otp) == 572, "otp");
QZ_SEED_ASSERT(offsetof(otp_pdata, chp_lifecycle) == 584, "chp_lifecycle");
QZ_SEED_ASSERT(offsetof(otp_pdata, chlg) == 592, "chlg");
QZ_SEED_ASSERT(offsetof(otp_pdata, chp) == 657, "chp");
QZ_SEED_ASSERT(sizeof(otp_pdata) == 672, "otp_pdata size");
QZ_SEED_ASSERT(offsetof(StTokenData, priv_data) == 672, "priv_data");
QZ_SEED_ASSERT(sizeof(StTokenData) == 1704, "StTokenData size");

#endif /* QZ_SEED_HEADER_HPP */
