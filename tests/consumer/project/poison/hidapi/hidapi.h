#error "vantrel's public headers must not need hidapi's header"
