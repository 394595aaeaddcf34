vorda_fuzz(ufw_status vorda_platform)
