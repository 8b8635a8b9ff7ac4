# Build settings: values fixed when Skyhop is built. Each one is a cache variable SKYHOP_SETTING_<key>,
# so a release build sets the real values at configure time (-DSKYHOP_SETTING_app_signature=...), and a
# settings file can still override them at run time (see platform/include/platform/BuildSettings.h).
# The secrets below are development placeholders, never real values.
set(_skyhop_settings
  # identity
  display_name                "Skyhop"
  bundle_identifier           "org.skyhop.Skyhop"
  launcher_bundle_identifier  "org.skyhop.SkyhopLauncher"
  short_version               "${PROJECT_VERSION}"
  build_version               "1"
  channel                     "dev"
  # endpoint addresses (loopback: the local lab serves them during development)
  analytics_endpoint          "http://127.0.0.1:8480/analytics"
  analytics_upload_default    "true"
  ip_info_endpoint            "http://127.0.0.1:8480/ipinfo"
  privacy_url                 "https://127.0.0.1:8443/privacy"
  terms_url                   "https://127.0.0.1:8443/terms"
  password_reset_url          "https://127.0.0.1:8443/password-reset"
  feedback_mail               "feedback@skyhop.invalid"
  # sign-in: the OpenID Connect issuer (Google), the OAuth dialog and profile endpoint (Facebook), and
  # a CA file (PEM) trusted for them besides the system's store (empty: the store alone)
  google_issuer               "https://127.0.0.1:8443/oidc"
  facebook_dialog_url         "https://127.0.0.1:8443/facebook/v3.1/dialog/oauth"
  facebook_graph_me_url       "https://127.0.0.1:8443/facebook/me"
  identity_provider_ca        ""
  # updates: the feed names the newest version ({"version", "notes"}); the page is where to get it;
  # the CA file (PEM) is trusted for the feed besides the system's store (empty: the store alone)
  update_feed_url             "https://127.0.0.1:8443/updates/latest.json"
  update_feed_ca              ""
  download_url                "https://127.0.0.1:8443/download"
  daemon_socket               "/run/skyhop/skyhopd.sock"
  reachability_probe_url      "https://127.0.0.1:8443/"
  api_nodes                   ""
  pinned_certificate          ""
  client_p12                  ""
  # platform stand-ins
  keychain_timeout_ms         "5000"
  primary_interface           ""
  # tunnel provider: the OpenVPN engine and the plugins (the lab points these at its own PKI)
  openvpn_program             "/usr/sbin/openvpn"
  openvpn_template            ""
  openvpn_ca                  ""
  openvpn_user                "nobody"
  openvpn_group               "nogroup"
  openvpn_server_poll_timeout "2"
  # skyhopd's own charon (strongSwan): the userspace ESP plugin for kernels without ESP, and the CA
  # that signs the servers' certificates (server authentication by certificate)
  charon_program              "/usr/sbin/charon-systemd"
  charon_userspace_esp        "true"
  ipsec_ca                    ""
  ipsec_dpd_seconds           "1"
  ipsec_answer_timeout        "2"
  # captive portals: skyhopd's own check (a plain http:// URL that answers 204; empty: none, the
  # network manager's state alone), how long a sign-in may last, and the sign-in window: a command
  # whose %u is the page and %p a fresh private profile folder (empty: the first browser found)
  portal_check_url            ""
  portal_sign_in_seconds      "600"
  portal_browser              ""
  # secrets: development placeholders
  analytics_app_secret        "00000000-0000-4000-8000-000000000000"
  app_auth_key                "ZGV2LXBsYWNlaG9sZGVyLWF1dGgta2V5"
  app_signature               "DevPlaceholderSignature000000000"
  ikev2_shared_secret         "devsecret1"
  eap_username                "skyhop-dev"
  eap_password                "devpass001"
  google_client_id            "dev-placeholder-google-id"
  google_client_secret        "dev-placeholder-google-secret"
  facebook_app_id             "dev-placeholder-facebook-id"
  facebook_app_secret         "dev-placeholder-facebook-secret"
  cache_key                   "0123456789abcdef"
  client_p12_passphrase       "dev-p12-pass!"
)

set(SKYHOP_SETTINGS_ENTRIES "")
list(LENGTH _skyhop_settings _n)
math(EXPR _last "${_n} - 1")
foreach(i RANGE 0 ${_last} 2)
  math(EXPR j "${i} + 1")
  list(GET _skyhop_settings ${i} _key)
  list(GET _skyhop_settings ${j} _default)
  set(SKYHOP_SETTING_${_key} "${_default}" CACHE STRING "Build setting ${_key}")
  string(APPEND SKYHOP_SETTINGS_ENTRIES
    "    {QStringLiteral(\"${_key}\"), QStringLiteral(R\"skyhop(${SKYHOP_SETTING_${_key}})skyhop\")},\n")
endforeach()
