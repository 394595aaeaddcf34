vorda_fuzz(rfc1628 vorda_collector)
