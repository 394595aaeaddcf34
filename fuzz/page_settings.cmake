vorda_fuzz(page_settings vorda_app)
