vorda_fuzz(page_calls vorda_app)
